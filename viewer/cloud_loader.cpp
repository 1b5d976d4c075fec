/*
 * Turns a path into a cloud for the viewer: the path is checked, one library call chosen by the
 * extension fills three coordinate arrays, and buildViewCloud samples them. A check or library
 * call that fails ends the load early with a status and a text, so the status has to be looked at
 * before the cloud is used. Intensities and classes need a second pass over the file, made only
 * when the colouring asks for them.
 */
#include "cloud_loader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>

#include "api/exports.h"
#include "api/message_text.h"
#include "io/las_reader.h"

namespace quillet::viewer {

namespace {

std::string toUtf8(const wchar_t* text) { return quillet::wideToUtf8(text); }

LoadResult failure(int status, std::string text) {
    LoadResult r;
    r.status = status;
    r.error = std::move(text);
    return r;
}

// The intensity and class of every record of a LAS or LAZ file, in file
// order; empty when the file cannot be read whole.
PointAttributes readAttributes(const std::string& path) {
    PointAttributes out;
    // Closes the file on every return; declared before the reader, it is also destroyed after it.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return out;
    io::LASreader reader;
    if (!reader.open(file.get()) || reader.npoints <= 0) return out;
    // LAZ files mark compression in the high bits of the format byte, so 0x83 becomes format 3
    // here.
    const int format = reader.header.point_data_format & 0x3F;
    // Formats 6 and up carry one more flag byte ahead of the class, which moves it from byte 15 to
    // 16.
    const std::size_t classAt = format >= 6 ? 16 : 15;
    const int length = reader.record_length();
    constexpr int kChunk = 65536;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(kChunk) * static_cast<std::size_t>(length));
    // Filled apart from out, so that a read failing halfway still returns empty attributes and not
    // a partial set.
    PointAttributes read;
    read.intensity.reserve(static_cast<std::size_t>(reader.npoints));
    read.classification.reserve(static_cast<std::size_t>(reader.npoints));
    for (;;) {
        const int got = reader.read_raw_records(buffer.data(), kChunk);
        for (int i = 0; i < got; ++i) {
            const unsigned char* r =
                buffer.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(length);
            // Little-endian whatever the host: bytes 0x34, 0x12 give 0x1234.
            read.intensity.push_back(static_cast<std::uint16_t>(r[12] | (r[13] << 8)));
            // Before format 6 the class shares its byte with three flag bits; 0x82 gives class 2.
            read.classification.push_back(format >= 6 ? r[classAt]
                                                      : static_cast<std::uint8_t>(r[classAt] & 0x1F));
        }
        // A short chunk means the end or an error; failed() below tells which.
        if (got < kChunk) break;
    }
    if (reader.failed()) return out;
    return read;
}

}  // namespace

bool isCompressedPath(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    // The unsigned char parameter matters, as std::tolower is undefined for negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".q3d";
}

std::string statusText(int status) { return toUtf8(QZ_GetMessage(status)); }

LoadResult loadCloud(const std::string& path, std::int64_t maxPoints, std::uint64_t seed,
                     const std::function<void(int)>& stage) {
    return loadCloud(path, maxPoints, seed, ColourBy::Elevation, stage);
}

LoadResult loadCloud(const std::string& path, std::int64_t maxPoints, std::uint64_t seed, ColourBy colourBy,
                     const std::function<void(int)>& stage) {
    namespace fs = std::filesystem;
    // With an error code exists() does not throw, and a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec))
        return failure(QZ_ERR_NO_FILE, "The file does not exist: " + path);
    if (!fs::is_regular_file(path, ec)) return failure(QZ_ERR_NO_FILE, "Not a file: " + path);
    if (!std::ifstream(path, std::ios::binary).is_open()) {
        return failure(QZ_ERR_NO_FILE, "The file cannot be read: " + path);
    }
    const bool compressed = isCompressedPath(path);
    const std::string name = fs::path(path).filename().string();

    try {
        // These own the coordinates, so they must live until buildViewCloud has returned: the
        // columns below are bare pointers into them.
        DoubleArray1Doffset x, y, z;
        std::int64_t total = 0;
        int status = QZ_OK;
        if (compressed) {
            int count = 0;
            status = QZ_DecompressToMemory(path, &count, &x, &y, &z);
            total = count;
        } else {
            double minX = 0, minY = 0, minZ = 0, maxX = 0, maxY = 0, maxZ = 0;
            status = QZ_LoadLas(path, 1, x, y, z, &minX, &minY, &minZ, &maxX, &maxY, &maxZ);
            total = x.getSize();
        }
        if (status != QZ_OK) {
            return failure(status,
                           name + ": " + statusText(status) + " (status " + std::to_string(status) + ")");
        }
        // Never read past what the arrays hold, whatever the count says.
        total = std::clamp<std::int64_t>(total, 0, std::min({x.getSize(), y.getSize(), z.getSize()}));
        if (total > 0 && (x.data() == nullptr || y.data() == nullptr || z.data() == nullptr)) total = 0;
        if (stage) stage(90);
        PointAttributes attributes;
        // Stays empty for a .q3d file, for elevation colours and after a failed read; the load
        // goes on in each case.
        if (!compressed && colourBy != ColourBy::Elevation) attributes = readAttributes(path);
        LoadResult result;
        result.cloud = buildViewCloud(name, compressed, CoordinateColumn{x.data(), x.getOffset()},
                                      CoordinateColumn{y.data(), y.getOffset()},
                                      CoordinateColumn{z.data(), z.getOffset()}, total, maxPoints, seed,
                                      &attributes, colourBy);
        if (stage) stage(100);
        return result;
    } catch (const std::bad_alloc&) {
        return failure(QZ_ERR_NO_MEMORY, name + ": not enough memory to show this many points");
    }
}

}  // namespace quillet::viewer
