// Writing a decompressed cloud as its points come, block by block, in the
// bytes the whole-cloud writers (io/output_writers.h) give for the same
// points: the count and the extremes that head a LAS or XYZ binary file are
// given when the stream opens. Points are floats relative to per-axis
// offsets, as in DoubleArray1Doffset. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/las_extras.h"
#include "format/point_attributes.h"

namespace quillet::io {

// What the stream is told before its first point: the output type, the
// number of points (at least one), the offsets of the axes, the extremes of
// the floats on each axis and the resolution that sets the step.
struct StreamHead {
    int outputType = 1;  // 1 LAS, 2 XYZ binary, 4 LAZ, any other XYZ ASCII
    int count = 0;
    double offsets[3] = {0.0, 0.0, 0.0};
    float low[3] = {0.0f, 0.0f, 0.0f};
    float high[3] = {0.0f, 0.0f, 0.0f};
    double resolution = 0.0;
    // LAS and LAZ only, may be null: the points' attributes (exactly count,
    // in the order the points come; not owned, alive until close), written
    // as the whole-cloud writers write them (writeLasPointCloud,
    // writeLazPointCloud: for LAZ, those laz::codesAttributes takes).
    const format::PointAttributes* attributes = nullptr;
    // A LAS or LAZ output's header fields and coordinate-system records (not
    // owned; null for none). Other outputs ignore them.
    const format::LasHeaderExtras* extras = nullptr;
};

// The bytes a file of count points of the output type takes: exact for LAS
// (227 + 20 per point, plus what extras add) and XYZ binary (4 + 24 per point); for XYZ ASCII
// the least it can take (three one-digit numbers a line), for LAZ too (the
// LAS output's head and EVLRs, the description record, the plain first
// point of each chunk, the chunk table's count).
std::uint64_t outputBytes(int outputType, std::int64_t count,
                          const format::LasHeaderExtras* extras = nullptr);
// The same for a stream's head (a LAS file with attributes is larger).
std::uint64_t outputBytes(const StreamHead& head);

class PointStream {
public:
    PointStream();
    ~PointStream();
    PointStream(const PointStream&) = delete;
    PointStream& operator=(const PointStream&) = delete;

    // Creates path and writes the head; false (after the writers' console
    // line) when it cannot.
    bool open(const std::string& path, const StreamHead& head);
    // Writes n points; false once anything failed.
    bool write(const float* x, const float* y, const float* z, int n);
    // The bytes write would give n points of a LAS stream (a LAZ stream's
    // records before they are coded), into out (its contents replaced); with
    // attributes, those of points first ... first + n - 1 of the stream's
    // count. False for a stream of another type, or one not open. Only
    // reads what open set: safe on any thread between open and close, while
    // write runs too.
    bool encode(const float* x, const float* y, const float* z, int n, std::vector<unsigned char>& out,
                std::uint64_t first = 0) const;
    // Whether encode serves this stream: a LAS or LAZ stream.
    bool encodes() const;
    // The bytes of one record encode gives (0 when it serves none).
    std::size_t recordBytes() const;
    // The same into out, room for n records.
    bool encode(const float* x, const float* y, const float* z, int n, unsigned char* out,
                std::uint64_t first = 0) const;
    // Writes n points encoded by encode (with attributes, the next n of the
    // count); false once anything failed.
    bool writeEncoded(const std::vector<unsigned char>& bytes, int n);
    // Whether a record's bytes depend on the point's place in the stream
    // (its attributes): encode must then be given it.
    bool recordsNumbered() const;
    // The points written so far.
    long written() const;
    // Completes the file; false when anything failed or the points written
    // are not the count announced.
    bool close();
    // The largest scale of the LAS header (the step of the output), or the
    // XYZ ASCII step; 0 for XYZ binary.
    double step() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillet::io
