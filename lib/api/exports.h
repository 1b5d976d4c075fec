// The exported interface of libquillet2: status codes, callbacks, file
// utilities, the compression and decompression pipelines, and the block and
// LAS functions. Every export returns a status code (QZ_OK on success) and
// never throws. These exports serve one call at a time per process, through
// the process-wide callbacks (calls of the C interface, quillet.h, may run
// beside them on other threads); callbacks run on the calling thread, inside
// the call. Narrow paths are UTF-8.
#pragma once

#include <string>

#include "core/arrays.h"

#define QZ_EXPORT __attribute__((visibility("default")))

// Status codes; the same numbers are the ids of the message table.
enum QZ_Status : int {
    QZ_OK = 0,
    QZ_ERR_UNKNOWN = 1,
    QZ_ERR_NO_FILE = 2,
    QZ_ERR_NO_INPUT = 3,
    QZ_ERR_NO_MEMORY = 4,
    QZ_ERR_INPUT_TYPE = 5,
    QZ_ERR_CREATE_Q3D = 6,
    QZ_ERR_OPEN_Q3D = 7,
    QZ_ERR_Q3D_HEADER = 8,
    QZ_ERR_Q3D_VERSION = 9,
    QZ_ERR_FILE_BASE = 10,
    QZ_ERR_INSTALL_DIR = 11,
    QZ_ERR_VIEWER_MISSING = 12,
    QZ_ERR_VIEWER_START = 13,
    QZ_ERR_SAMPLING_RANGE = 14,
    QZ_ASK_RESOLUTION = 15,
    QZ_ERR_OPEN_LAS = 16,
    QZ_ERR_UNDEFINED = 9999,
};

// Flags of QZ_SetOutputPolicy.
enum QZ_OutputPolicy : int {
    // An existing output is replaced by a run that succeeds. Without it, a run
    // whose output exists fails; the check and the final move are one step.
    QZ_OUTPUT_REPLACE = 1,
    // A compression whose finished archive cannot be put at its output keeps
    // the archive in the temporary directory and names it in a message.
    // Without it the archive is removed.
    QZ_OUTPUT_KEEP_ARCHIVE = 2,
    // A decompression of an archive whose grid names a block file that the
    // archive does not hold goes on without that block's points, after the
    // message "Block file %s is missing or damaged". Without it (the default)
    // such a decompression fails as for a damaged block file.
    QZ_OUTPUT_ACCEPT_MISSING_BLOCKS = 4,
    QZ_OUTPUT_DEFAULT = QZ_OUTPUT_REPLACE | QZ_OUTPUT_KEEP_ARCHIVE,
    QZ_OUTPUT_FLAGS = QZ_OUTPUT_REPLACE | QZ_OUTPUT_KEEP_ARCHIVE | QZ_OUTPUT_ACCEPT_MISSING_BLOCKS,
};

// Flags of QZ_CompressWith.
enum QZ_CompressKeep : int {
    QZ_KEEP_CRS = 1,
    QZ_KEEP_REPRODUCIBLE = 2,
};

typedef void (*QZ_MessageFunc)(const char* text);
typedef int (*QZ_ProgressFunc)(int percent, int flag);

extern "C" {
QZ_EXPORT const wchar_t* QZ_GetMessage(int id);
QZ_EXPORT int QZ_SetMessageFunc(QZ_MessageFunc callback);
QZ_EXPORT int QZ_SetProgressFunc(QZ_ProgressFunc callback);
// Sets the process-wide function that also receives, as they are, the
// warning and error lines the readers and writers print on standard output
// or standard error ("ERROR: wrong file signature ..."), from any thread
// (null: none). A line printed on the thread of a call of the C interface
// goes to that call's message callback instead.
QZ_EXPORT int QZ_SetDiagnosticFunc(QZ_MessageFunc callback);
QZ_EXPORT int QZ_FileExists(const char* path);
QZ_EXPORT int QZ_GetFileSize(const char* path);
QZ_EXPORT char QZ_FormatByteSize(int size, const char* separator, std::string* output);
QZ_EXPORT int QZ_GetInstallDir(std::string* output);
// Sets (non-zero) or clears (0) the process-wide cancel request. A running
// compression or decompression stops at its next step, removes its working
// files and any partial output, leaves an earlier output as it was, and
// returns QZ_ERR_UNKNOWN after the message "Cancelled\r\n"; a run started
// while the request is set stops at once. Async-signal-safe. Returns 0.
QZ_EXPORT int QZ_RequestCancel(int on);
// Sets the process-wide output policy (QZ_OutputPolicy flags; the default is
// QZ_OUTPUT_DEFAULT) and returns the one it replaces.
QZ_EXPORT int QZ_SetOutputPolicy(int flags);
QZ_EXPORT int QZ_Compress(std::string input, std::string output, double resolution, std::string fileBase,
                          std::string logPath, int overwriteLog, int inputType);
// As QZ_Compress with a file base of its own making, keeping what the
// QZ_CompressKeep flags ask for: QZ_KEEP_CRS stores the input's coordinate
// system and LAS header fields in the entry "BASE.x.crs", written back by
// decompression into a LAS output; QZ_KEEP_REPRODUCIBLE makes the same input
// and options give the same bytes (the file base from a digest of the input
// and the options, entry times from SOURCE_DATE_EPOCH, else the input's
// last-write time).
QZ_EXPORT int QZ_CompressWith(std::string input, std::string output, double resolution, std::string logPath,
                              int overwriteLog, int inputType, int keep);
QZ_EXPORT int QZ_CompressFromMemory(DoubleArray1Doffset* x, DoubleArray1Doffset* y, DoubleArray1Doffset* z,
                                    std::string output, double resolution, double min_x, double min_y,
                                    double min_z, double max_x, double max_y, double max_z);
// QZ_Decompress writes LAS (1), XYZ binary (2) or XYZ ASCII (other). LAS and
// ASCII keep steps of 0.01 for r >= 0.1, else of the largest power of ten at
// most r / 10, rounded to the nearest; the message "Error bound of the output
// : %.4g" after the writing gives the written file's bound: r / 2, half its
// step, and the float rounding below (io/output_writers.h).
//
// QZ_DecompressToMemory fills arrays whose offsets are the grid's xMin, yMin
// and 0. Each element is the float nearest to its coordinate minus the offset:
// off by at most 2^-24 of that distance (2^-8 m, 0.0039 m, for a point 100 km
// from its offset), on top of the r / 2 of the quantisation and the same
// rounding when the original was loaded.
QZ_EXPORT int QZ_Decompress(std::string input, std::string output, std::string logPath, int overwriteLog,
                            int outputType);
QZ_EXPORT int QZ_DecompressToMemory(std::string input, int* count, DoubleArray1Doffset* x,
                                    DoubleArray1Doffset* y, DoubleArray1Doffset* z);
QZ_EXPORT int QZ_LoadLas(std::string path, int inputType, DoubleArray1Doffset& x, DoubleArray1Doffset& y,
                         DoubleArray1Doffset& z, double* min_x, double* min_y, double* min_z, double* max_x,
                         double* max_y, double* max_z);
QZ_EXPORT int QZ_SaveLas(std::string path, int outputType, int count, DoubleArray1Doffset& x,
                         DoubleArray1Doffset& y, DoubleArray1Doffset& z);
}

// Block functions (C++ linkage).
QZ_EXPORT int QZ_OpenBlock(const wchar_t* path, unsigned int*& handle);
QZ_EXPORT int QZ_SaveBlock(unsigned int* handle, const wchar_t* path, int flag);
QZ_EXPORT int QZ_CloseBlock(unsigned int* handle);
QZ_EXPORT int QZ_LasToBlock(const wchar_t* path, unsigned int*& handle);
QZ_EXPORT int QZ_BlockToLas(unsigned int*& handle, const wchar_t* path);
