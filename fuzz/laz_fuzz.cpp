// The LAZ decoder on arbitrary bytes. Input that starts with "LASF" is a
// whole file, read through the LAS reader and the loader; any other input is
// one chunk for the chunk decoder: its first byte picks the items (point-wise
// versions 1 and 2 of formats 0 to 3, or the layered items of formats 6 to 8,
// some with extra bytes), the second how many points to ask for (a layered chunk
// gives its own count), the rest is the chunk. Nothing is read outside the bytes, memory stays bounded, and a
// load either gives every announced point or fails.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "io/las_reader.h"
#include "io/laz/laz_source.h"

using namespace quillet;
using io::laz::ItemType;

namespace {

io::laz::Description descriptionFor(std::uint8_t pick) {
    io::laz::Description d;
    const std::uint16_t extra = (pick & 0x20) ? 3 : 0;
    if (pick & 0x10) {
        d.compressor = io::laz::Compressor::layeredChunked;
        d.items.push_back({ItemType::point14, 30, 3});
        if ((pick & 3) == 1) d.items.push_back({ItemType::rgb14, 6, 3});
        if ((pick & 3) == 2) d.items.push_back({ItemType::rgbnir14, 8, 3});
        if (extra) d.items.push_back({ItemType::byte14, extra, 3});
    } else {
        d.compressor = io::laz::Compressor::pointwiseChunked;
        const std::uint16_t version = (pick & 0x40) ? 1 : 2;
        d.items.push_back({ItemType::point10, 20, version});
        if (pick & 1) d.items.push_back({ItemType::gpstime11, 8, version});
        if (pick & 2) d.items.push_back({ItemType::rgb12, 6, version});
        if (extra) d.items.push_back({ItemType::byte, extra, version});
    }
    d.chunk_size = 50000;
    return d;
}

void decodeChunk(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return;
    const io::laz::Description d = descriptionFor(data[0]);
    std::uint64_t points = 1 + data[1] * 16u;
    // A layered chunk names its own count after its first point.
    const std::size_t count_at = 2 + d.recordLength();
    if (d.compressor == io::laz::Compressor::layeredChunked && size >= count_at + 4) {
        std::uint32_t own = 0;
        std::memcpy(&own, data + count_at, 4);
        if (own == 0 || own > (1u << 16)) return;
        points = own;
    }
    io::laz::ChunkDecoder decoder(d);
    std::string problem;
    if (!decoder.start(data + 2, size - 2, points, problem)) return;
    std::vector<unsigned char> records(static_cast<std::size_t>(points) * d.recordLength());
    decoder.decode(records.data(), points, problem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Quiet quiet;
    if (size < 4 || std::memcmp(data, "LASF", 4) != 0) {
        decodeChunk(data, size);
        return 0;
    }
    const std::string path = fuzz::writeInput("input.laz", data, size);
    {
        FILE* file = std::fopen(path.c_str(), "rb");
        fuzz::require(file != nullptr, "open the input");
        io::LASreader reader;
        if (reader.open(file)) {
            std::vector<unsigned char> buffer(static_cast<std::size_t>(reader.record_length()) * 512);
            long total = 0;
            int got;
            while ((got = reader.read_raw_records(buffer.data(), 512)) > 0) total += got;
            fuzz::require(total <= reader.npoints, "no more points than announced");
            fuzz::require(reader.failed() || !reader.compressed() || total == reader.npoints,
                          "a compressed file gives every point or fails");
            reader.close();
        }
        std::fclose(file);
    }
    long points = 0;
    fuzz::loadLasChecked(path, points);
    fuzz::clearScratch();
    return 0;
}
