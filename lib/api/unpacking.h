// Opening a Q3D archive: extraction into a fresh working directory, the file
// base, the grid descriptor and the decoding of its blocks. Shared by the two
// decompression exports and by the block functions, which report the same
// steps with their own texts and progress values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/run_services.h"
#include "archive/zipper.h"
#include "codec/block_list.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/arrays.h"
#include "core/status.h"
#include "format/entry_sizes.h"
#include "format/las_extras.h"
#include "format/point_attributes.h"

namespace quillet::api {

struct Unpacked {
    WorkingDirectory work;
    std::string fileBase;
    std::string descriptor;  // path of the extracted grid descriptor (named in messages when held)
    // Names of the entries the archive holds that could not be extracted
    // whole, and whether every entry was listed and tried: only then is a
    // file that extraction did not leave one the archive does not hold.
    std::set<std::string> unextracted;
    bool everyEntryTried = false;
    // The input's coordinate system and LAS header fields, when the archive
    // holds them (the entry "BASE.x.crs"); a LAS output takes them back.
    std::optional<format::LasHeaderExtras> lasExtras;
    // The archive holds that entry but it could not be read whole: a LAS
    // output would go without the coordinate system it should carry.
    bool crsDamaged = false;
    // With openAndLocate the block files stay in the archive, read (inflated
    // and checked) when their block is: the archive and where each lies.
    bool inMemory = false;
    std::string archivePath;
    std::unordered_map<std::string, archive::EntryLocation> located;
    // The archive's bytes, when it is small enough to be held (read once).
    std::vector<unsigned char> archiveBytes;
    // With openAndLocate the descriptor is read from the archive and parsed
    // once, never written out: whether it was read, the grid it gives, and
    // the outcomes of parsing it and of building the grid (readGrid hands
    // them on).
    bool descriptorHeld = false;
    codec::MultiGD grid;
    core::Outcome gridParsed;
    core::Outcome gridBuilt;
    // Entries named as block files of this cloud that its grid does not
    // name: a grid that lost them (their points would go unread).
    std::vector<std::string> unnamedBlocks;
};

// What reading a block's file found.
enum class BlockRead {
    whole,    // read completely
    absent,   // the archive does not hold it and the output policy accepts that: the block yields no points
    damaged,  // the archive holds it, but it could not be extracted or read whole
};

// The most bytes one entry of a Q3D archive may hold: a block file of the
// largest block; the largest descriptor a grid may have is no larger. A
// larger entry is not extracted.
inline constexpr std::uint64_t kMaxEntryBytes = format::kMaxEntryBytes;

// Opens the archive and finds its grid's files (extractGridFiles, with
// unpacked.inMemory): nothing is written (the descriptor is read into memory
// and parsed once, for readGrid), and a block file is read from the archive,
// on any thread, when its block is. A working directory is made first.
// QZ_ERR_OPEN_Q3D (after "Critial Error!!!") when it is no archive;
// QZ_ERR_UNKNOWN when no working directory can be made; QZ_ERR_Q3D_HEADER
// when the archive holds a grid descriptor that could not be read whole;
// Status::cancelled on a cancel request. On every failure after the
// directory was made, the directory is removed again.
// afterWorkingDirectory runs between making the directory and the search.
int openAndLocate(const std::string& input, Unpacked& unpacked,
                  const std::function<void()>& afterWorkingDirectory);

// Extracts into folder (ending in "/") the first grid descriptor of the
// archive (a top-level ".gd" entry), then the block files it implies, each
// no larger than its block's file can be, and the coordinate-system entry
// ("BASE.x.crs"). Every other entry is left in the archive, and all of them
// but the extra entries of the file base are named in one message ("Skipped N entries that
// are no part of the compressed cloud: ..."). The wanted entries that could
// not be extracted whole go to unpacked.unextracted; unpacked.everyEntryTried
// tells whether the block files' pass listed and tried the whole archive.
// Nothing but the descriptor is extracted when it cannot be read. False when
// a cancel request stopped the extraction.
// With unpacked.inMemory nothing is extracted: the descriptor is read where
// the search for it stops and parsed into unpacked.grid (its failures are
// reported by readGrid), and one walk of the directory locates the block
// files (unpacked.located) and the coordinate-system entry.
bool extractGridFiles(archive::QcUnzipper& unzipper, const std::string& folder, Unpacked& unpacked);

// The grid of the archive's descriptor: the one openAndLocate parsed (handed
// on once), else read from the file unpacked.descriptor; either way with
// codec::readMultiGDdata's outcome and lines for any known version.
core::Outcome readGrid(Unpacked& unpacked, codec::MultiGD& mgd);

// Which texts a descriptor failure reports.
enum class DescriptorTexts { Decompression, Block };

// Reports the outcome of reading the descriptor at path into mgd with the
// message of its kind and gives its status code.
int descriptorStatus(const std::string& path, const codec::MultiGD& mgd, DescriptorTexts texts,
                     const core::Outcome& read);

// Reads the block file of block b into cells; a missing or damaged file is
// reported and leaves what could be read (nothing for a missing file).
void readBlock(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks, int b,
               codec::SparseCells& cells);
// The same in two halves: the reading, which calls no callback and so may run
// on a worker thread (false for a missing or damaged file), and the message.
bool readBlockFile(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks, int b,
                   codec::SparseCells& cells);
// The same, telling an absent file from a damaged one (an absent file is
// damaged unless the output policy accepts missing blocks).
BlockRead readBlockEntry(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                         int b, codec::SparseCells& cells);
void reportDamagedBlock(const Unpacked& unpacked, const codec::BlockList& blocks, int b);
// The bytes the located file of block b declares; 0 when it is none.
std::uint64_t blockEntryBytes(const Unpacked& unpacked, const codec::BlockList& blocks, int b);

// Deletes the block file of block b and the descriptor, and tries to remove
// the working directory, which succeeds after the last file is gone; each
// failed removal is traced under functionName. Of a located grid (inMemory)
// only the directory is removed (with a descriptor file, were there one), once.
void cleanUpAfterBlock(const Unpacked& unpacked, const codec::BlockList& blocks, int b,
                       const wchar_t* functionName);

// Removes whatever extraction left in the working directory (entries that
// are not the grid's files, or a grid without blocks, or everything after a
// failure), then the directory; a failed removal is traced under functionName.
void removeWorkingDirectory(const Unpacked& unpacked, const wchar_t* functionName);

// Removes the working directory of a run that ends early, whatever the
// reason (a run that ends well has removed it already).
struct WorkingDirectoryGuard {
    const Unpacked& unpacked;
    ~WorkingDirectoryGuard();
};

// Writes the cloud as the output type asks (1 LAS, 2 XYZ binary, 4 LAZ, else
// XYZ ASCII) into a temporary file beside path that then takes its place as the
// output policy asks, so an earlier file survives a failed write. A link is
// replaced, not followed; only a character device or a FIFO (/dev/stdout) is
// written in place. False after "Failed to write %s: %s" with the system's
// reason.
// resolution: the one the cloud was decompressed at, which sets the step of
// the LAS and XYZ ASCII outputs (io::outputStep); when it is known (> 0) a
// written file is followed by the message "Error bound of the output : %s\r\n"
// with writtenErrorBound's figure.
// attributes (LAS and LAZ only): written with the points
// (io::writeLasPointCloud, io::writeLazPointCloud); extras: the header
// fields and coordinate-system records a LAS or LAZ output takes back (null
// for none; other outputs ignore them).
bool writeCloud(const std::string& path, int outputType, const DoubleArray1Doffset& x,
                const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count,
                double resolution = 0.0, const format::PointAttributes* attributes = nullptr,
                const format::LasHeaderExtras* extras = nullptr);

// The largest distance along any axis between a point of the written file and
// its original: r / 2, plus half the output's step (the largest LAS scale, the
// XYZ ASCII step, none for XYZ binary), plus the rounding of the coordinates
// to floats when loaded by the library's loaders and when decoded
// (io::floatRounding) and of the double arithmetic; rounded up to four
// significant digits, so never below the truth.
double writtenErrorBound(double resolution, double step, const DoubleArray1Doffset& x,
                         const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count);
// The same from the largest |float| of each axis, the axes' offsets and the
// number of points.
double writtenErrorBound(double resolution, double step, const float (&largest)[3],
                         const double (&offsets)[3], long count);

}  // namespace quillet::api
