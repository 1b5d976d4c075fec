// The LAS reader on arbitrary bytes: the header checks and the point readers
// over an in-memory stream, then the whole loader over the same bytes as a
// file. Whatever the header announces, nothing is read or allocated beyond
// what the bytes hold. The coordinate-system records of the same file go
// through the crs entry and back unchanged, and naming them stays inside
// their bytes.
#include <cstdio>

#include "core/arrays.h"
#include "format/las_extras.h"
#include "fuzz_support.h"
#include "io/las_reader.h"
#include "io/las_records.h"
#include "io/point_cloud.h"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Quiet quiet;
    bool compressed = false;
    if (size > 0) {
        FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
        fuzz::require(stream != nullptr, "fmemopen");
        io::LASreader reader;
        if (reader.open(stream)) {
            compressed = reader.compressed();
            // Every record takes at least 12 bytes of the stream (the
            // shortest record of an unknown format), unless it is compressed.
            const std::size_t most = size / 12 + 1;
            std::size_t n = 0;
            double xyz[3];
            while (reader.read_point(xyz))
                fuzz::require(++n <= most || compressed, "no more points than the stream holds");
            reader.close();
        }
        std::fclose(stream);
    }

    const std::string path = fuzz::writeInput("input.las", data, size);
    long points = 0;
    if (fuzz::loadLasChecked(path, points) == 0 && !compressed)
        fuzz::require(static_cast<std::size_t>(points) <= size / 12, "no more points than the file holds");
    if (const auto extras = io::readLasHeaderExtras(path)) {
        std::size_t held = 0;
        for (const format::LasRecord& r : extras->records) held += r.payload.size();
        fuzz::require(held <= size, "no more record bytes than the file holds");
        const std::vector<unsigned char> entry = format::encodeCrsEntry(*extras);
        const auto back = format::decodeCrsEntry(entry.data(), entry.size());
        fuzz::require(back && format::encodeCrsEntry(*back) == entry, "the crs entry reads back as written");
        (void)format::describeCrs(*back);
    }
    fuzz::clearScratch();
    return 0;
}
