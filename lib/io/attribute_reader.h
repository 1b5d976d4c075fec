// Reading the point attributes of a LAS (or LAZ) file: the kinds of
// format/point_attributes.h, from the same records, in the same order, as
// readLasPointCloud reads the coordinates. Diagnostics as the LAS reader
// gives them (standard error). Nothing throws.
#pragma once

#include <string>

#include "core/status.h"
#include "format/point_attributes.h"

namespace quillet::io {

struct LasAttributes {
    format::PointAttributes attributes;  // the kept kinds the format has, of the first `count` records
    unsigned held = 0;                   // the kinds some record holds a value other than zero of
};

// Reads the first count records (fewer when the file holds fewer). The
// point format is the header's (formats 0 to 10); the extra bytes are the
// record's bytes past the format's fields, and their description the
// payload of the file's extra-bytes record ("LASF_Spec", 4) when it has one.
// openLas when the file cannot be read or its format is not known; noMemory
// when the columns cannot be had.
core::Result<LasAttributes> readLasAttributes(const std::string& path, unsigned keep, long count);

}  // namespace quillet::io
