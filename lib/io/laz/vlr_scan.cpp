/*
 * Walks the variable-length records of a LAS stream to pick out the LAZ description, and measures
 * a stream's size. The walk only reads forward, so it also works on input that cannot seek. A
 * running position is checked against the start of the point data before each record, which keeps
 * the walk from consuming points.
 */
#include "io/laz/vlr_scan.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

#include "format/bytes.h"
#include "io/laz/laz_source.h"

namespace quillet::io::laz {

namespace {

constexpr int kVlrHeaderBytes = 54;

// Passes over n bytes of the stream; false when it ends first.
bool pass(FILE* file, std::uint64_t n) {
    unsigned char scratch[4096];
    while (n > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
        if (std::fread(scratch, 1, want, file) != want) return false;
        n -= want;
    }
    return true;
}

}  // namespace

VlrScan findDescription(FILE* file, long consumed, const format::LASheader& header,
                        std::vector<unsigned char>& payload, std::string& problem) {
    const std::uint64_t end = header.offset_to_point_data;
    std::uint64_t at = static_cast<std::uint64_t>(consumed);
    // The records start after the header, whatever its version.
    if (header.header_size > at && header.header_size <= end) {
        if (!pass(file, header.header_size - at)) return VlrScan::absent;
        at = header.header_size;
    }
    VlrScan result = VlrScan::absent;
    for (std::uint32_t i = 0; i < header.number_of_variable_length_records; ++i) {
        // Too little room for another record header ends the walk, whatever count the header
        // states; the leftover bytes are passed over below.
        if (at + kVlrHeaderBytes > end) break;
        unsigned char head[kVlrHeaderBytes];
        if (std::fread(head, 1, sizeof head, file) != sizeof head) return result;
        at += kVlrHeaderBytes;
        const std::uint16_t record_id = format::load<std::uint16_t>(head + 18);
        const std::uint16_t length = format::load<std::uint16_t>(head + 20);
        // The field may fill all 16 bytes without a terminator, so a 17th zero byte makes the
        // comparison stop.
        char user_id[17] = {};
        std::memcpy(user_id, head + 2, 16);
        if (at + length > end) {
            // Once the description is in hand, a later record that overruns does no harm to it, so
            // the walk just stops.
            if (result == VlrScan::found) break;
            problem = "variable-length record " + std::to_string(i + 1) + " runs into the point data";
            return VlrScan::broken;
        }
        // The first match wins; a second description is passed over like any other record.
        if (result != VlrScan::found && record_id == kDescriptionRecordId &&
            std::strcmp(user_id, kDescriptionUserId) == 0) {
            payload.resize(length);
            if (std::fread(payload.data(), 1, length, file) != length) return VlrScan::absent;
            result = VlrScan::found;
        } else if (!pass(file, length)) {
            return result;
        }
        at += length;
    }
    if (at < end) pass(file, end - at);
    return result;
}

// A pipe fails at the first ftello and gives none.
std::optional<std::uint64_t> fileSize(FILE* file) {
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
    const off_t size = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0 || size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

}  // namespace quillet::io::laz
