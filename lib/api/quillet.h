/* The plain C interface of libquillet2.
 *
 * Paths are NUL-terminated UTF-8 texts. Point counts are int64_t; arrays are
 * the caller's double or float arrays, read or filled, never kept. Every
 * function returns a quillet_status (QUILLET_OK on success) unless it says
 * otherwise, and never lets a C++ exception out.
 *
 * Threads: every function may be called from several threads at once, on
 * different handles and with different options. A call reports its messages
 * and progress only to the callbacks of its own options, on the calling
 * thread, before it returns; it never calls the callbacks registered with
 * QZ_SetMessageFunc and QZ_SetProgressFunc, and calls of those exports are
 * not disturbed by it. A handle (quillet_cloud) may be read from several
 * threads at once; freeing it while another thread uses it is not allowed.
 * A quillet_cancel may be requested from any thread at any time.
 *
 * Outputs: an existing file at an output path is replaced only by a call
 * that succeeds; a failed or cancelled call leaves it as it was.
 */
#ifndef QUILLET_H
#define QUILLET_H

#include <stddef.h>
#include <stdint.h>

#define QUILLET_VERSION_MAJOR 2
#define QUILLET_VERSION_MINOR 0
#define QUILLET_VERSION_PATCH 0
#define QUILLET_VERSION_STRING "2.0.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH */
#define QUILLET_VERSION_NUMBER 20000

#define QUILLET_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* One status for every call. 1 to 16 are the numbers of the QZ_ status codes
 * of the same meaning. */
typedef enum quillet_status {
    QUILLET_OK = 0,
    QUILLET_ERR_UNKNOWN = 1,
    QUILLET_ERR_NO_FILE = 2,
    QUILLET_ERR_NO_INPUT = 3,
    QUILLET_ERR_NO_MEMORY = 4,
    QUILLET_ERR_INPUT_TYPE = 5,
    QUILLET_ERR_CREATE_Q3D = 6,
    QUILLET_ERR_OPEN_Q3D = 7,
    QUILLET_ERR_Q3D_HEADER = 8,
    QUILLET_ERR_Q3D_VERSION = 9,
    QUILLET_ERR_OPEN_LAS = 16,
    QUILLET_ERR_CANCELLED = 17,        /* the options' cancel or progress callback stopped the call */
    QUILLET_ERR_INVALID_ARGUMENT = 18, /* a null pointer, a resolution that is not a positive
                                          number, a coordinate that is not finite, an unknown type */
    QUILLET_ERR_TOO_MANY_POINTS = 19,  /* more points than one cloud may hold (2^31 - 1) */
    QUILLET_ERR_BUFFER_TOO_SMALL = 20, /* a copy into arrays shorter than the cloud */
    QUILLET_ERR_CUT_SHORT = 21         /* a compression's input file holds fewer points than its
                                          header or its leading count announces (a file cut short;
                                          quillet_options.accept_truncated compresses those it holds) */
} quillet_status;

/* Input types of quillet_compress_file. */
enum {
    QUILLET_INPUT_DETECT = 0, /* LAS when the file starts with "LASF" or its name ends in .las or
                                 .laz (any case), else XYZ binary */
    QUILLET_INPUT_LAS = 1,
    QUILLET_INPUT_XYZ_BINARY = 2
};

/* Output types of quillet_decompress_file. The LAZ output is the LAS output
 * compressed (the same records, header fields and records of the header),
 * for point formats 0 to 3, and for formats 6 to 8 when all points are of
 * one scanner channel (format 6 without extra bytes: always); an archive
 * that keeps other attributes gives a LAZ file of its points without them
 * (a message says so). */
enum {
    QUILLET_OUTPUT_LAS = 1,
    QUILLET_OUTPUT_XYZ_BINARY = 2,
    QUILLET_OUTPUT_XYZ_ASCII = 3,
    QUILLET_OUTPUT_LAZ = 4
};

/* Block codings of the compressions (quillet_options.coding). The dense
 * coding (docs/dense_coding.md) makes smaller archives that decompress to
 * the same points; readers that know only the default coding refuse them
 * (QUILLET_ERR_Q3D_VERSION). Every reader of this library reads both. */
enum { QUILLET_CODING_DEFAULT = 0, QUILLET_CODING_DENSE = 1 };

/* A cancel request: made once, requested from any thread, freed after the
 * calls that use it have returned. */
typedef struct quillet_cancel quillet_cancel;

/* The options of one call. Fill with quillet_options_init, then set what you
 * need; a null options pointer means the defaults. */
typedef struct quillet_options {
    /* Edge of the sub-cells, in the units of the coordinates (compression):
     * every point comes back within resolution / 2 along each axis. */
    double resolution;
    int input_type;  /* QUILLET_INPUT_*; default QUILLET_INPUT_DETECT */
    int output_type; /* QUILLET_OUTPUT_*; default QUILLET_OUTPUT_LAS */
    /* Threads for the call: 0 (default) the library's worker pool as it is
     * (QUILLET_THREADS, else every core); 1 the calling thread alone; n > 1
     * the call's work spread over about n threads of the pool. */
    int threads;
    /* Called with each message text of the run, and with each warning and
     * error line that the call's readers and writers print on standard
     * output or standard error ("ERROR: ...", "WARNING: ..."), on the calling
     * thread (valid during the call only). */
    void (*message)(void* user, const char* text);
    /* Called with each percentage (0 to 100); a nonzero result cancels the run. */
    int (*progress)(void* user, int percent);
    void* user;             /* passed to both callbacks */
    quillet_cancel* cancel; /* may be null */
    /* Point attributes a compression of a LAS file keeps (QUILLET_KEEP_*
     * bits; default 0, the geometry alone), as far as the input's point
     * format has them. A decompression to LAS writes the attributes an
     * archive holds, in the input's point format. */
    unsigned keep;
    /* Compression of a LAS file: nonzero (default) stores the input's
     * coordinate-system records (GeoTIFF keys, WKT) and the LAS header fields
     * that interpret them in the archive; decompression to LAS writes them
     * back (as LAS 1.4 when the coordinate system is WKT). */
    int keep_crs;
    /* Compression: nonzero (default) makes the same input and options give a
     * byte-identical archive: its file base comes from a digest of the input
     * and the options, its entry times from SOURCE_DATE_EPOCH when that is
     * set, else from the input file's last-write time. */
    int reproducible;
    int coding;             /* QUILLET_CODING_*, for compression; default QUILLET_CODING_DEFAULT */
    /* Compression of a file: nonzero compresses a LAS or XYZ binary file that
     * holds fewer points than it announces from the points it holds (with a
     * message saying how many); 0 (default) refuses it with
     * QUILLET_ERR_CUT_SHORT, before anything is written. */
    int accept_truncated;
} quillet_options;

/* Bits of quillet_options.keep. */
#define QUILLET_KEEP_CLASS 0x001u     /* classification: the most frequent of a sub-cell */
#define QUILLET_KEEP_INTENSITY 0x002u /* the rounded mean of a sub-cell */
#define QUILLET_KEEP_RETURNS 0x004u   /* return number and count, flags, scanner channel */
#define QUILLET_KEEP_TIME 0x008u      /* GPS time */
#define QUILLET_KEEP_RGB 0x010u       /* colour: the rounded mean of each channel */
#define QUILLET_KEEP_NIR 0x020u       /* near infrared: the rounded mean */
#define QUILLET_KEEP_ANGLE 0x040u     /* scan angle */
#define QUILLET_KEEP_SOURCE 0x080u    /* point source ID */
#define QUILLET_KEEP_USER 0x100u      /* user data */
#define QUILLET_KEEP_EXTRA 0x200u     /* extra bytes, with their description */
#define QUILLET_KEEP_ALL 0x3FFu

/* The library's version, "MAJOR.MINOR.PATCH"; a constant text. Thread-safe. */
QUILLET_API const char* quillet_version(void);

/* The text of a status, in UTF-8; a constant text, never null ("Unknown
 * status" for a number that is no status). Thread-safe. */
QUILLET_API const char* quillet_status_text(int status);

/* Resolution 1.0, detected input, LAS output, no callbacks, no cancel, the
 * coordinate system kept, reproducible archives. Thread-safe. */
QUILLET_API void quillet_options_init(quillet_options* options);

/* Thread-safe; quillet_cancel_new returns null when memory is short. */
QUILLET_API quillet_cancel* quillet_cancel_new(void);
QUILLET_API void quillet_cancel_request(quillet_cancel* cancel);
QUILLET_API void quillet_cancel_free(quillet_cancel* cancel);

/* Compresses a LAS or XYZ binary file into a Q3D file. Thread-safe. */
QUILLET_API quillet_status quillet_compress_file(const char* input, const char* output,
                                                 const quillet_options* options);

/* Compresses count points given as three coordinate arrays. Thread-safe;
 * the arrays are only read. */
QUILLET_API quillet_status quillet_compress_arrays(const double* x, const double* y, const double* z,
                                                   int64_t count, const char* output,
                                                   const quillet_options* options);
QUILLET_API quillet_status quillet_compress_arrays_f(const float* x, const float* y, const float* z,
                                                     int64_t count, const char* output,
                                                     const quillet_options* options);
/* The same for count points stored x, y, z, x, y, z, ... (a C-ordered
 * count x 3 array). Thread-safe. */
QUILLET_API quillet_status quillet_compress_interleaved(const double* xyz, int64_t count, const char* output,
                                                        const quillet_options* options);

/* Decompresses a Q3D file into a point file of the options' output type.
 * Thread-safe. */
QUILLET_API quillet_status quillet_decompress_file(const char* input, const char* output,
                                                   const quillet_options* options);

/* A decompressed cloud, owned by the caller until quillet_cloud_free. */
typedef struct quillet_cloud quillet_cloud;

/* Decompresses a Q3D file into a new cloud; *cloud is null on failure.
 * Thread-safe. */
QUILLET_API quillet_status quillet_decompress(const char* input, const quillet_options* options,
                                              quillet_cloud** cloud);
/* The number of points; 0 for a null cloud. Thread-safe. */
QUILLET_API int64_t quillet_cloud_count(const quillet_cloud* cloud);
/* Copies the points into arrays of at least capacity elements each.
 * Thread-safe. */
QUILLET_API quillet_status quillet_cloud_copy(const quillet_cloud* cloud, double* x, double* y, double* z,
                                              int64_t capacity);
QUILLET_API quillet_status quillet_cloud_copy_f(const quillet_cloud* cloud, float* x, float* y, float* z,
                                                int64_t capacity);
/* Copies the points as x, y, z, x, y, z, ... into an array of at least
 * 3 * capacity elements. Thread-safe. */
QUILLET_API quillet_status quillet_cloud_copy_interleaved(const quillet_cloud* cloud, double* xyz,
                                                          int64_t capacity);
/* Releases the cloud; null is allowed. Not while another thread reads it. */
QUILLET_API void quillet_cloud_free(quillet_cloud* cloud);

/* What a Q3D file holds. */
typedef struct quillet_info {
    char file_base[16]; /* NUL-terminated */
    char version[8];    /* NUL-terminated */
    double min_x, max_x, min_y, max_y, min_z, max_z;
    double resolution; /* the one it was compressed with */
    double voxel_size; /* the grid's cell edge: three times the resolution */
    int32_t tiles_x, tiles_y, tiles_used;
    int64_t blocks;
    int64_t points; /* the number of points that decompression gives */
    int64_t archive_bytes;
} quillet_info;

/* Reads a Q3D file's grid and counts its points (decoding every block, the
 * points are not kept). Thread-safe; options may carry callbacks and a
 * cancel. */
QUILLET_API quillet_status quillet_info_read(const char* path, const quillet_options* options,
                                             quillet_info* info);

/* The result of a check of a Q3D file against the cloud it was made from. */
typedef struct quillet_check {
    int passed;                 /* 1 when missing and stray are both 0 */
    double bound;               /* resolution / 2 */
    int64_t points_in;          /* points of the original */
    int64_t points_out;         /* points that decompression gives */
    int64_t missing;            /* original points without a decoded point within the bound */
    int64_t stray;              /* decoded points without an original point within the bound */
    double max_displacement[3]; /* per axis, from an original point to its nearest decoded one */
} quillet_check;

/* Checks that every point of the original (LAS or XYZ binary, by the
 * options' input type) has a decoded point of the archive within r / 2 on
 * each axis and every decoded point an original one, r being the archive's
 * resolution (each bound widened by the rounding of coordinates stored as
 * 32-bit floats). QUILLET_OK means the check ran; check->passed gives its
 * answer. Thread-safe. */
QUILLET_API quillet_status quillet_verify(const char* original, const char* archive,
                                          const quillet_options* options, quillet_check* check);

/* A warning for a person when the coordinates of a LAS or LAZ file look like
 * degrees (its projection records declare a geographic system, or its bounds
 * lie within longitude and latitude while the resolution is one meant for
 * metres, 0.001 or more): at such a resolution a grid in degrees is far too
 * coarse, or far too large. Writes the warning, UTF-8 and cut to fit, into
 * text[0, size) with its terminating zero (nothing when text is null or size
 * is 0) and returns its whole length; 0 when nothing looks wrong or the file
 * cannot be read as LAS. Thread-safe. */
QUILLET_API size_t quillet_degrees_warning(const char* input, double resolution, char* text, size_t size);

/* The point records of a LAS or LAZ file: into *announced the count its
 * header announces (the 64-bit count of LAS 1.4 where the legacy one is 0),
 * into *held how many whole records the file holds from the start of its
 * point data, at the length a compression reads them with (the header's
 * record length, at least the nominal length of its point format); -1 for a
 * compressed file (LAZ), which holds no fixed number of records per byte. A
 * file that holds fewer records than it announces is cut short: a compression
 * takes the records it holds and warns. Either pointer may be null.
 * QUILLET_ERR_OPEN_LAS when the file cannot be read or has no LAS header;
 * QUILLET_ERR_INVALID_ARGUMENT when input is null. Prints nothing.
 * Thread-safe. */
QUILLET_API quillet_status quillet_las_records(const char* input, int64_t* announced, int64_t* held);

#ifdef __cplusplus
}
#endif

#endif /* QUILLET_H */
