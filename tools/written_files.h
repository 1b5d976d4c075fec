// The point files that decompression writes, as the tool checks them: the
// step of the LAS and XYZ ASCII outputs at a resolution (the library's rule,
// io::outputStep, restated here since the tool uses only the library's
// exports), the error bound a written file keeps, and the reading of a
// written LAS, XYZ binary or XYZ ASCII file in double precision, independent
// of the library's loaders. Nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "io/output_writers.h"
#include "point_check.h"
#include "q3d_summary.h"
#include "tool_files.h"

namespace quillet::tool {

// The scale of the LAS output and the step of the XYZ ASCII output at
// resolution r: 0.01 for r >= 0.1 (and an unknown r), else the largest power
// of ten at most r / 10. decimals: the XYZ ASCII output's.
using WrittenStep = io::OutputStep;
WrittenStep writtenStep(double resolution);

// One unit in the last place of a float at magnitude m (0 for m = 0): what
// the two roundings of a coordinate to a float at most m from its array's
// offset (when the original is loaded and when the archive is decoded) can
// move it by, plus the double arithmetic around them near offset.
double floatRoundingAt(double m, double offset);

// The float rounding of a decompressed cloud of this grid, over all axes:
// the arrays' offsets are xMin, yMin and 0, and every decoded point lies
// within one and a half cells of the grid's bounds.
double gridFloatRounding(const GridDescriptor& grid);

// r / 2 + step / 2 + rounding, rounded up to four significant digits.
double statedBound(double resolution, double step, double rounding);

// The bound of an output of the archive, with the step each output has:
// the LAS scale (lasScale when the written header is known, else the rule's),
// the ASCII step, none for XYZ binary (or the memory export).
double outputBound(const GridDescriptor& grid, CloudFile kind, double lasScale = 0.0);

// A written point file read in double precision. kind is told by the
// content: "LASF" at its start is LAS; an int32 count n followed by exactly
// 24 n bytes is XYZ binary (x, y, z as written, not in the loader's order);
// anything else is read as XYZ ASCII lines of three numbers.
struct WrittenCloud {
    CloudFile kind = CloudFile::Las;
    PointSet points;
    std::array<double, 3> lasScale{0, 0, 0};  // the header's, for LAS
    std::array<double, 3> lasOffset{0, 0, 0};
    int asciiDecimals = 0;  // the most decimals of any number, for ASCII
};
bool readWrittenCloud(const std::string& path, WrittenCloud& cloud, std::string& error);

// The largest of the three scale factors in a LAS file's header; 0 when it
// cannot be read.
double lasHeaderScale(const std::string& path);

// True when the file starts like a zip archive (a Q3D file).
bool looksLikeArchive(const std::string& path);

}  // namespace quillet::tool
