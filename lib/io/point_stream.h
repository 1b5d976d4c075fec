// Writing a decompressed cloud as its points come, block by block, in the
// bytes the whole-cloud writers (io/output_writers.h) give for the same
// points: the count and the extremes that head a LAS or XYZ binary file are
// given when the stream opens. Points are floats relative to per-axis
// offsets, as in DoubleArray1Doffset. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillet::io {

// What the stream is told before its first point: the output type, the
// number of points (at least one), the offsets of the axes, the extremes of
// the floats on each axis and the resolution that sets the step.
struct StreamHead {
    int outputType = 1;  // 1 LAS, 2 XYZ binary, any other XYZ ASCII
    int count = 0;
    double offsets[3] = {0.0, 0.0, 0.0};
    float low[3] = {0.0f, 0.0f, 0.0f};
    float high[3] = {0.0f, 0.0f, 0.0f};
    double resolution = 0.0;
};

// The bytes a file of count points of the output type takes: exact for LAS
// (227 + 20 per point) and XYZ binary (4 + 24 per point); for XYZ ASCII (and
// LAZ, which is smaller than LAS) the least it can take: three one-digit
// numbers a line.
std::uint64_t outputBytes(int outputType, std::int64_t count);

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
    // The bytes write would give n points of a LAS stream, into out (its
    // contents replaced); false for a stream of another type, or one not
    // open. Only reads what open set: safe on any thread between open and
    // close, while write runs too.
    bool encode(const float* x, const float* y, const float* z, int n, std::vector<unsigned char>& out) const;
    // The same into out, room for n LAS records.
    bool encode(const float* x, const float* y, const float* z, int n, unsigned char* out) const;
    // Writes n points encoded by encode; false once anything failed.
    bool writeEncoded(const std::vector<unsigned char>& bytes, int n);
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
