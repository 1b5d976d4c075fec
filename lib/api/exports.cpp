// The pipeline, block and LAS exports.
#include "api/exports.h"

// Reads no argument and touches no file; the 9999 it returns lies outside the 0 to 16 of the other
// status codes.
int QZ_Compress(std::string, std::string, double, std::string, std::string, int, int) { return QZ_ERR_UNDEFINED; }
int QZ_CompressFromMemory(DoubleArray1Doffset*, DoubleArray1Doffset*, DoubleArray1Doffset*, std::string, double,
                          double, double, double, double, double, double) {
    return QZ_ERR_UNDEFINED;
}
int QZ_Decompress(std::string, std::string, std::string, int, int) { return QZ_ERR_UNDEFINED; }
// Leaves the count and the three arrays as the caller passed them, so check the status before
// reading them.
int QZ_DecompressToMemory(std::string, int*, DoubleArray1Doffset*, DoubleArray1Doffset*, DoubleArray1Doffset*) {
    return QZ_ERR_UNDEFINED;
}
int QZ_LoadLas(std::string, int, DoubleArray1Doffset&, DoubleArray1Doffset&, DoubleArray1Doffset&, double*, double*,
               double*, double*, double*, double*) {
    return QZ_ERR_UNDEFINED;
}
int QZ_SaveLas(std::string, int, int, DoubleArray1Doffset&, DoubleArray1Doffset&, DoubleArray1Doffset&) {
    return QZ_ERR_UNDEFINED;
}
int QZ_OpenBlock(const wchar_t*, unsigned int*& handle) {
    // Overwrites whatever the caller's handle held, so no stale pointer survives the failed call.
    handle = nullptr;
    return QZ_ERR_UNDEFINED;
}
int QZ_SaveBlock(unsigned int*, const wchar_t*, int) { return 1; }
// Gives QZ_OK for any handle, including the null one that QZ_OpenBlock and QZ_LasToBlock leave
// behind.
int QZ_CloseBlock(unsigned int*) { return 0; }
int QZ_LasToBlock(const wchar_t*, unsigned int*& handle) {
    handle = nullptr;
    return 1;
}
// The 1 is QZ_ERR_UNKNOWN; the handle, though passed by reference, keeps its value.
int QZ_BlockToLas(unsigned int*&, const wchar_t*) { return 1; }
