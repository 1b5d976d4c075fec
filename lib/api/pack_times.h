// Where the time of the compressions of this process went, for the
// benchmarks: seconds summed over every thread that did the work, since the
// last reset. Loading reads the input file; the grid is the tile grid, the
// block list and the binning of the points; encoding makes the bytes of the
// block files and the descriptor; deflating compresses them; writing puts
// the entries into the archive, closes it and moves it to its output.
#pragma once

namespace quillet::api {

struct PackTimes {
    double load = 0.0;
    double grid = 0.0;
    double encode = 0.0;
    double deflate = 0.0;
    double write = 0.0;
};

PackTimes packTimes();
void resetPackTimes();

}  // namespace quillet::api
