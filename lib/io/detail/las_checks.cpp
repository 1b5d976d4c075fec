/*
 * Compares the fields of a LAS header with each other and with the sizes their version and format
 * call for, reporting on standard error. Only checkSignatureVersionOffset can reject a header,
 * through its return value; the rest warn and let the caller go on. checkScaleFactors alone
 * changes the header.
 */
#include "io/detail/las_checks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/report.h"

namespace quillet::io::detail {

bool checkSignatureVersionOffset(const LASheader& h, int newestMinor) {
    if (std::memcmp(h.file_signature, "LASF", 4) != 0) {
        // The four bytes as read, those that are not printable as \xHH (a
        // zero among them ends the text early).
        std::string shown;
        for (int i = 0; i < 4 && h.file_signature[i] != '\0'; ++i) {
            const auto c = static_cast<unsigned char>(h.file_signature[i]);
            // The backslash is escaped too, so a shown \x always stands for an escaped byte.
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                shown.push_back(static_cast<char>(c));
            } else {
                // Room for the four characters of \xHH and the closing zero.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                shown += hex;
            }
        }
        core::err("ERROR: wrong file signature '%s'\n", shown.c_str());
        return false;
    }
    const bool known = h.version_major == 1 && h.version_minor <= newestMinor;
    if (!known) {
        core::err("WARNING: unknown version %d.%d (should be 1.0 or 1.1 or 1.2)\n", h.version_major,
                  h.version_minor);
    }
    // An unknown version is measured against 227: with newestMinor 2, a 1.4 header of 375 bytes
    // gets both warnings.
    const int expected = !known || h.version_minor <= 2 ? 227 : h.version_minor == 3 ? 235 : 375;
    if (h.header_size != expected)
        core::err("WARNING: header size is %d but should be %d\n", h.header_size, expected);
    // Equal values pass, as the points may follow the header directly.
    if (h.offset_to_point_data < h.header_size) {
        core::err("ERROR: offset to point data %d is smaller than header size %d\n",
                  static_cast<int>(h.offset_to_point_data), h.header_size);
        return false;
    }
    return true;
}

void checkRecordLength(const LASheader& h, int format) {
    const int nominal = format::nominalRecordLength(format);
    // A nominal length of 0 means there is nothing to compare with, so no warning is given.
    if (nominal != 0 && h.point_data_record_length != nominal) {
        core::err("WARNING: wrong point data record length of %d instead of %d for format %d\n",
                  h.point_data_record_length, nominal, format);
    }
}

void checkScaleFactors(LASheader& h, const char* wording) {
    // A zero scale would collapse every coordinate of its axis onto the offset. The warning comes
    // first so that it shows the values as found.
    if (h.x_scale_factor == 0.0 || h.y_scale_factor == 0.0 || h.z_scale_factor == 0.0) {
        core::err("WARNING: some scale factors are zero %g %g %g. %s\n", h.x_scale_factor, h.y_scale_factor,
                  h.z_scale_factor, wording);
        // Each axis is mended on its own: 0.001, 0, 0.001 becomes 0.001, 0.01, 0.001.
        if (h.x_scale_factor == 0.0) h.x_scale_factor = 0.01;
        if (h.y_scale_factor == 0.0) h.y_scale_factor = 0.01;
        if (h.z_scale_factor == 0.0) h.z_scale_factor = 0.01;
    }
}

void checkBoundingBox(const LASheader& h) {
    // Equal bounds are valid, as for a single point or a flat cloud.
    if (h.min_x > h.max_x || h.min_y > h.max_y || h.min_z > h.max_z) {
        core::err("WARNING: invalid bounding box [ %g %g %g / %g %g %g ]\n", h.min_x, h.min_y, h.min_z,
                  h.max_x, h.max_y, h.max_z);
    }
}

}  // namespace quillet::io::detail
