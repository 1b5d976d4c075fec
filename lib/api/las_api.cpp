// The LAS functions: a point file loaded into, or saved from, the caller's
// three arrays.
#include <algorithm>
#include <string>

#include "api/exports.h"
#include "api/guard.h"
#include "api/unpacking.h"
#include "core/cancel.h"
#include "core/report.h"
#include "core/stamps.h"
#include "io/output_writers.h"
#include "io/point_cloud.h"

namespace quillet::api {

namespace {

// Reads the file into the three arrays and hands the bounds over only on success: they collect in
// a local array first, so a failed read leaves the caller's six doubles as they were. The arrays
// go to the reader directly, so this holds for the bounds alone.
int loadPoints(const std::string& path, int inputType, DoubleArray1Doffset& x, DoubleArray1Doffset& y,
               DoubleArray1Doffset& z, double* min_x, double* min_y, double* min_z, double* max_x,
               double* max_y, double* max_z) {
    core::resetStamps();
    core::takeStamp();
    core::progress(10);
    core::messagef("Input File : %s\r\n", path.c_str());
    core::message("Loading the Input File.......................................\r\n");
    double bounds[6] = {0, 0, 0, 0, 0, 0};  // min_x, max_x, min_y, max_y, min_z, max_z
    int status;
    if (inputType == 1) {
        status = io::readLasPointCloud(x, y, z, bounds[0], bounds[1], bounds[2], bounds[3], bounds[4],
                                       bounds[5], path);
    } else if (inputType == 2) {
        status = io::readXyzBinaryPointCloud(x, y, z, bounds[0], bounds[1], bounds[2], bounds[3], bounds[4],
                                             bounds[5], path);
    } else {
        // Nothing is detected here: a type of 0 is refused like 3, before an array is touched but
        // after the first messages and the 10 percent.
        return QZ_ERR_INPUT_TYPE;
    }
    if (status != QZ_OK) return status;
    // Bounds the caller did not ask for (a null address) are not written.
    double* outs[6] = {min_x, max_x, min_y, max_y, min_z, max_z};
    // outs follows the order of bounds, minimum then maximum for each axis, while the parameters
    // list the three minima first. Changing one order without the other would swap values
    // silently.
    for (int n = 0; n < 6; ++n) {
        if (outs[n] != nullptr) *outs[n] = bounds[n];
    }
    core::takeStamp();
    core::messagef("Total Loading Time:\t%.2lf seconds\r\n", core::stampSeconds());
    return QZ_OK;
}

// Checks the count and the coordinates before writeCloud, the one step that uses path for more
// than a message, so a refused call leaves an existing file alone.
int savePoints(const std::string& path, int outputType, int count, const DoubleArray1Doffset& x,
               const DoubleArray1Doffset& y, const DoubleArray1Doffset& z) {
    core::progress(0);
    core::resetStamps();
    core::takeStamp();
    core::messagef("Saving point cloud to %s\r\n", path.c_str());
    core::messagef("Outputfile Type:\t%i\r\n", outputType);
    core::progress(25);
    // The shortest array sets the limit, so no array is read past its end: with lengths 100, 100
    // and 80, a count of 90 is refused and 80 passes.
    const long available = std::min({x.getSize(), y.getSize(), z.getSize()});
    if (count < 0 || count > available) {
        core::messagef("Point count %d does not fit the arrays (%ld points)\r\n", count, available);
        return QZ_ERR_UNKNOWN;
    }
    // A LAS record would hold such a coordinate as some number, silently.
    if (const long bad = io::firstNonFinitePoint(x, y, z, count); bad >= 0) {
        core::messagef("Point %ld has a coordinate that is not a finite number\r\n", bad);
        return QZ_ERR_UNKNOWN;
    }
    // writeCloud tells only that it failed, so the cancel request decides the status; a write that
    // fails for another reason while a request is set also counts as cancelled.
    if (!writeCloud(path, outputType, x, y, z, count)) {
        return core::cancelRequested() ? core::code(core::Status::cancelled) : QZ_ERR_UNKNOWN;
    }
    core::messagef("Number of Points:\t%d\r\n", count);
    core::takeStamp();
    core::messagef("Total Saving Time:\t%.2lf seconds\r\n", core::stampSeconds());
    core::progress(100);
    return QZ_OK;
}

}  // namespace

}  // namespace quillet::api

using namespace quillet;

int QZ_LoadLas(std::string path, int inputType, DoubleArray1Doffset& x, DoubleArray1Doffset& y,
               DoubleArray1Doffset& z, double* min_x, double* min_y, double* min_z, double* max_x,
               double* max_y, double* max_z) {
    return api::guarded([&] {
        return api::exportedStatus(
            api::loadPoints(path, inputType, x, y, z, min_x, min_y, min_z, max_x, max_y, max_z));
    });
}

int QZ_SaveLas(std::string path, int outputType, int count, DoubleArray1Doffset& x, DoubleArray1Doffset& y,
               DoubleArray1Doffset& z) {
    // exportedStatus runs inside the guard because it may send the "Cancelled" message, and a
    // throw from there must not leave the export.
    return api::guarded(
        [&] { return api::exportedStatus(api::savePoints(path, outputType, count, x, y, z)); });
}
