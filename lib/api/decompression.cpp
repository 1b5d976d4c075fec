// The decompression pipelines: a Q3D archive becomes a point file or the
// caller's arrays. Both open the archive the same way (api/unpacking.h) and
// decode block by block, holding one block's cells at a time.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "api/attributes_run.h"
#include "api/exports.h"
#include "api/file_moves.h"
#include "api/guard.h"
#include "api/run_services.h"
#include "api/unpacking.h"
#include "codec/block_slabs.h"
#include "codec/grid_files.h"
#include "codec/reconstruction.h"
#include "core/byte_size.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "core/report.h"
#include "core/stamps.h"
#include "format/names.h"
#include "io/laz/laz_writer.h"
#include "io/output_writers.h"
#include "io/point_stream.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

constexpr const char* kMemoryLogName = "cvnubrix.log";

// One block read and decoded on a worker thread.
struct DecodedBlock {
    BlockRead read = BlockRead::whole;
    codec::BlockPoints points;
};

std::unique_ptr<DecodedBlock> readAndDecode(const Unpacked& unpacked, const codec::MultiGD& mgd,
                                            const codec::BlockList& blocks, int b, const double (&offsets)[3],
                                            std::optional<codec::SparseCells>* kept) {
    auto out = std::make_unique<DecodedBlock>();
    if (core::cancelRequested()) return out;
    codec::SparseCells cells;
    if (kept != nullptr && *kept) {
        cells = std::move(**kept);
        kept->reset();
    } else {
        out->read = readBlockEntry(unpacked, mgd, blocks, b, cells);
    }
    if (out->read == BlockRead::damaged) return out;
    out->points = codec::decodeBlockAlone(cells, codec::blockBox(mgd, blocks, b), offsets);
    return out;
}

// Decodes every block into x, y, z, reporting progress after each. A block
// the archive does not hold yields no points after its message; a block it
// holds that cannot be read whole fails the run (QZ_ERR_UNKNOWN after the same
// message). QZ_ERR_NO_MEMORY (after the message) when the arrays cannot grow;
// Status::cancelled on a cancel request. Blocks are read and decoded ahead on
// worker threads, a few at a time, and appended, reported and cleaned up here
// in block order. kept: the cells of blocks read before (of a dense
// archive, whose blocks cost far more to decode than to keep), taken instead
// of reading those blocks again.
template <class Progress>
int decodeAllBlocks(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                    DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, int& count,
                    const wchar_t* functionName, Progress&& progressAfter,
                    std::vector<std::optional<codec::SparseCells>>* kept = nullptr) {
    const int n = static_cast<int>(blocks.I.size());
    const std::size_t window = core::windowSize();
    const double offsets[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
    std::deque<core::Task<std::unique_ptr<DecodedBlock>>> pending;
    // Tasks still in flight are waited for when pending goes (Task's
    // destructor), before the caller removes the working directory.
    int next = 0;
    for (int b = 0; b < n; ++b) {
        while (next < n && pending.size() < window) {
            const int ahead = next++;
            std::optional<codec::SparseCells>* cells =
                kept != nullptr && static_cast<std::size_t>(ahead) < kept->size()
                    ? &(*kept)[static_cast<std::size_t>(ahead)]
                    : nullptr;
            pending.push_back(core::runAsync(
                [&, ahead, cells] { return readAndDecode(unpacked, mgd, blocks, ahead, offsets, cells); }));
        }
        const std::unique_ptr<DecodedBlock> block = pending.front().get();
        pending.pop_front();
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
        if (block->read != BlockRead::whole) reportDamagedBlock(unpacked, blocks, b);
        if (block->read == BlockRead::damaged) return QZ_ERR_UNKNOWN;
        if (!codec::appendDecoded(block->points, x, y, z, count)) {
            core::message("Failed to allocate memory\r\n");
            return QZ_ERR_NO_MEMORY;
        }
        progressAfter(b);
        cleanUpAfterBlock(unpacked, blocks, b, functionName);
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
    }
    return QZ_OK;
}

// The most points a stream holds of one block at a time, and the bytes the
// blocks it reads ahead may hold together (one block is read whatever its
// size): memory stays a few blocks' cells and slabs of points whatever the
// size of the output.
constexpr long kSlabPoints = 1L << 20;
constexpr std::uint64_t kAheadBytes = std::uint64_t{32} << 20;
// The most points of a block encoded where it is decoded: every worker thread
// may keep the memory of its largest block, so only small blocks are.
constexpr long kEncodedPoints = 1L << 17;
// The work of a run of blocks read by one task, in bytes: what its blocks
// hold while read ahead and a fixed share for each (its entry, its cells).
constexpr std::uint64_t kRunWork = std::uint64_t{1} << 18;
constexpr std::uint64_t kBlockWork = 1024;
// The block files of a grid read without the pool, in all.
constexpr std::uint64_t kSmallGridBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kDenseWorkPerByte = 32;

// The blocks read ahead at a time: one more than the pool's workers, twice
// that for the dense coding, whose blocks take far longer and more unevenly
// to decode: the blocks are taken in order, so with one block in flight a
// worker the workers done with theirs wait for the oldest (at 15 workers the
// tile of `quillet synth` at r = 0.1 decompressed in about 1.0 s so, 0.75 s
// with twice the blocks; more gave no more). A compression packs twice the
// window of blocks ahead as well. kAheadBytes bounds the points read ahead
// as before; the cells of up to twice as many blocks are held.
std::size_t readAheadBlocks(const codec::MultiGD& mgd) {
    format::BlockCoding coding = format::BlockCoding::runLength;
    (void)format::codingOfVersion(mgd.version, coding);
    return (coding == format::BlockCoding::dense ? 2 : 1) * core::windowSize();
}

// The bytes block b may hold while read ahead: its cells (two words for each
// item of its file at most) and, when it is decoded there, its points (three
// floats and a record of recordBytes each).
std::uint64_t aheadBytes(const Unpacked& unpacked, const codec::BlockList& blocks, int b,
                         const std::vector<long>* points, std::uint64_t recordBytes) {
    std::uint64_t bytes = 2 * blockEntryBytes(unpacked, blocks, b);
    if (points != nullptr && static_cast<std::size_t>(b) < points->size()) {
        const long p = (*points)[static_cast<std::size_t>(b)];
        if (p <= kSlabPoints) bytes += static_cast<std::uint64_t>(p) * (12 + recordBytes);
    }
    return bytes;
}

// One block read on a worker thread; one that holds no more than a slab is
// decoded there too, and, for a stream that encodes, encoded (its points
// then go: encodedPoints tells how many the bytes hold, encodedFirst the
// stream's points before them, which the attributes of a record depend on).
struct ReadBlock {
    BlockRead read = BlockRead::whole;
    codec::SparseCells cells;
    std::unique_ptr<codec::BlockPoints> points;
    std::vector<unsigned char> encoded;
    int encodedPoints = -1;
    std::uint64_t encodedFirst = 0;
};

// Encodes the decoded points of block for the stream on the worker thread,
// so that the thread that writes only writes, as points first ... of the
// stream; a block whose bytes cannot be had keeps its points.
void encodeFor(const io::PointStream& stream, ReadBlock& block, std::uint64_t first) {
    if (!block.points || !block.points->decoded) return;
    const codec::BlockPoints& p = *block.points;
    try {
        if (!stream.encode(p.x.data(), p.y.data(), p.z.data(), p.points, block.encoded, first)) return;
    } catch (const std::bad_alloc&) {
        block.encoded = {};
        return;
    }
    block.encodedPoints = p.points;
    block.encodedFirst = first;
    block.points.reset();
}

// Writes the points of a slab to the stream; a LAS stream's records are
// encoded on the pool, a piece of at most kPiecePoints at a time, into bytes
// this thread holds (so that no worker thread keeps memory of its own for
// them), then written.
constexpr std::size_t kPiecePoints = std::size_t{1} << 16;
bool writeOnPool(io::PointStream& stream, int outputType, const codec::BlockPoints& p,
                 std::vector<unsigned char>& encoded) {
    if (outputType != 1 || !stream.encodes())
        return stream.write(p.x.data(), p.y.data(), p.z.data(), p.points);
    const auto points = static_cast<std::size_t>(std::max(p.points, 0));
    const std::size_t stride = stream.recordBytes();
    for (std::size_t start = 0; start < points; start += kPiecePoints) {
        const std::size_t m = std::min(kPiecePoints, points - start);
        encoded.resize(m * stride);
        const auto first = static_cast<std::uint64_t>(stream.written());
        std::atomic<bool> ok{true};
        core::forChunks(m, core::chunkCount(m, 1 << 14), [&](std::size_t, std::size_t from, std::size_t to) {
            const std::size_t at = start + from;
            if (!stream.encode(p.x.data() + at, p.y.data() + at, p.z.data() + at, static_cast<int>(to - from),
                               encoded.data() + stride * from, first + from))
                ok = false;
        });
        if (!ok || !stream.writeEncoded(encoded, static_cast<int>(m))) return false;
    }
    return true;
}

// Hands every block, in block order, to use(b, block), which gives a status,
// reading ahead on worker threads as many as the pool and kAheadBytes allow
// (with the blocks' points when known; the cells in kept, where given, are
// taken instead of reading the block), decoding there the blocks of no more
// than a slab when decode, and encoding them for encoder when given; the
// first status other than QZ_OK ends the walk and is returned, as is
// Status::cancelled on a cancel request.
template <class Use>
int forEachReadBlock(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                     const double (&offsets)[3], bool decode, Use&& use,
                     const io::PointStream* encoder = nullptr, const std::vector<long>* points = nullptr,
                     const std::vector<std::optional<codec::SparseCells>>* kept = nullptr) {
    const int n = static_cast<int>(blocks.I.size());
    // A small grid is read on this thread: handing its blocks to the pool
    // costs more than they do. A dense block file holds several times the
    // sub-cells of run-length items of its size and costs far more to decode
    // per byte: its bytes count kDenseWorkPerByte times.
    format::BlockCoding coding = format::BlockCoding::runLength;
    (void)format::codingOfVersion(mgd.version, coding);
    const std::uint64_t weight = coding == format::BlockCoding::dense ? kDenseWorkPerByte : 1;
    std::uint64_t gridBytes = 0;
    for (const auto& [name, entry] : unpacked.located) gridBytes += weight * entry.info.uncompressedSize;
    const std::optional<core::WorkerLimit> alone = unpacked.inMemory && gridBytes <= kSmallGridBytes
                                                       ? std::optional<core::WorkerLimit>(1)
                                                       : std::nullopt;
    const std::size_t window = readAheadBlocks(mgd);
    // Consecutive blocks are read in runs of about kRunWork each, so that the
    // pool's hand-over is paid once a run rather than once a block; a large
    // block makes a run of its own. Only the run-length coding is read in
    // runs: there the bytes of a block file bound its cells, while a few
    // bytes of the dense coding may stand for a full block.
    const bool inRuns = coding == format::BlockCoding::runLength;
    using Run = std::vector<std::unique_ptr<ReadBlock>>;
    // The stream's points before each block, from the blocks' points when
    // known (a block decoded to other points than these is not encoded).
    std::vector<std::uint64_t> firsts;
    if (encoder != nullptr && points != nullptr) {
        firsts.resize(points->size() + 1, 0);
        for (std::size_t b = 0; b < points->size(); ++b)
            firsts[b + 1] = firsts[b] + static_cast<std::uint64_t>(std::max((*points)[b], 0L));
    }
    // Declared before the tasks that use it, which pending's end waits for.
    const auto readOne = [&](int b) {
        auto out = std::make_unique<ReadBlock>();
        if (core::cancelRequested()) return out;
        const auto at = static_cast<std::size_t>(b);
        if (kept != nullptr && at < kept->size() && (*kept)[at]) {
            out->cells = *(*kept)[at];
        } else {
            out->read = readBlockEntry(unpacked, mgd, blocks, b, out->cells);
        }
        if (decode && out->read != BlockRead::damaged && codec::maskedPoints(out->cells) <= kSlabPoints) {
            out->points = std::make_unique<codec::BlockPoints>(
                codec::decodeBlockAlone(out->cells, codec::blockBox(mgd, blocks, b), offsets));
            out->cells = codec::SparseCells{};
            if (encoder != nullptr && out->points->points <= kEncodedPoints) {
                if (!encoder->recordsNumbered())
                    encodeFor(*encoder, *out, 0);
                else if (points != nullptr && at < points->size() && out->points->points == (*points)[at])
                    encodeFor(*encoder, *out, firsts[at]);
            }
        }
        return out;
    };
    std::deque<core::Task<Run>> pending;
    std::deque<std::uint64_t> held;  // aheadBytes of each pending run
    const std::uint64_t recordBytes = encoder != nullptr ? encoder->recordBytes() : io::kLasRecordBytes;
    std::uint64_t holding = 0;
    // Tasks still in flight are waited for when pending goes.
    int next = 0;
    Run run;
    std::size_t taken = 0;  // of run
    for (int b = 0; b < n; ++b) {
        while (next < n && pending.size() < window) {
            std::uint64_t bytes = 0, work = 0;
            const int from = next;
            while (next < n && (next == from || (inRuns && work < kRunWork))) {
                const std::uint64_t more =
                    aheadBytes(unpacked, blocks, next, decode ? points : nullptr, recordBytes);
                if (next > from && more >= kRunWork) break;
                bytes += more;
                work += more + kBlockWork;
                ++next;
            }
            if (!pending.empty() && holding + bytes > kAheadBytes) {
                next = from;
                break;
            }
            holding += bytes;
            held.push_back(bytes);
            const int to = next;
            pending.push_back(core::runAsync([&readOne, from, to] {
                Run blocksRead;
                blocksRead.reserve(static_cast<std::size_t>(to - from));
                for (int r = from; r < to; ++r) blocksRead.push_back(readOne(r));
                return blocksRead;
            }));
        }
        if (taken == run.size()) {
            run = pending.front().get();
            pending.pop_front();
            holding -= held.front();
            held.pop_front();
            taken = 0;
        }
        const std::unique_ptr<ReadBlock> block = std::move(run[taken++]);
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
        const int status = use(b, *block);
        if (status != QZ_OK) return status;
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
    }
    return QZ_OK;
}

// The points of one read block, slab by slab, in decoding order: QZ_OK, or
// QZ_ERR_NO_MEMORY (after the message) when a slab cannot be decoded, or
// QZ_ERR_UNKNOWN when use returns false.
template <class UsePoints>
int forEachSlab(const codec::MultiGD& mgd, const codec::BlockList& blocks, int b, const ReadBlock& block,
                const double (&offsets)[3], UsePoints&& use) {
    bool used = true;
    const auto take = [&](const codec::BlockPoints& p) {
        if (!p.decoded) return false;
        used = use(p);
        return used;
    };
    const bool ok = block.points ? take(*block.points)
                                 : codec::decodeInSlabs(block.cells, codec::blockBox(mgd, blocks, b), offsets,
                                                        kSlabPoints, take);
    if (ok) return QZ_OK;
    if (!used) return QZ_ERR_UNKNOWN;
    core::message("Failed to allocate memory\r\n");
    return QZ_ERR_NO_MEMORY;
}

// What a first pass over the blocks tells before anything is written.
struct CloudMeasure {
    std::int64_t count = 0;
    float low[3] = {0.0f, 0.0f, 0.0f};
    float high[3] = {0.0f, 0.0f, 0.0f};
    float largest[3] = {0.0f, 0.0f, 0.0f};  // the largest |float| of each axis
    std::vector<long> points;               // of each block
    // The cells of the blocks of a dense archive, read whole, as far as
    // kKeptCellBytes go: decoding its blocks costs far more than keeping them.
    std::vector<std::optional<codec::SparseCells>> kept;
};

constexpr std::uint64_t kKeptCellBytes = std::uint64_t{64} << 20;

// The cells of a first pass over the blocks, kept for the second: those of a
// dense archive's blocks read whole, as far as kKeptCellBytes go; one entry
// per block, empty for the others.
class KeptCells {
public:
    KeptCells(const codec::MultiGD& mgd, std::vector<std::optional<codec::SparseCells>>& kept) : kept_(kept) {
        format::BlockCoding coding = format::BlockCoding::runLength;
        (void)format::codingOfVersion(mgd.version, coding);
        dense_ = coding == format::BlockCoding::dense;
        kept_.clear();
    }
    void take(const ReadBlock& block) {
        const std::uint64_t cellBytes = 8 * static_cast<std::uint64_t>(block.cells.size());
        kept_.emplace_back();
        if (dense_ && block.read == BlockRead::whole && bytes_ + cellBytes <= kKeptCellBytes) {
            kept_.back() = block.cells;
            bytes_ += cellBytes;
        }
    }

private:
    std::vector<std::optional<codec::SparseCells>>& kept_;
    bool dense_ = false;
    std::uint64_t bytes_ = 0;
};

// Reads every block once for the count, the extremes and the largest
// magnitudes of the floats (from the masks, without decoding), reporting
// each block the archive does not hold; a block it holds that cannot be read
// whole fails the run (QZ_ERR_UNKNOWN after the same message), a cloud of
// more than 2^31 - 1 points is QZ_ERR_NO_MEMORY (after the message), a
// cancel request Status::cancelled.
int measureCloud(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                 const double (&offsets)[3], CloudMeasure& m) {
    KeptCells kept(mgd, m.kept);
    return forEachReadBlock(unpacked, mgd, blocks, offsets, false, [&](int b, const ReadBlock& block) -> int {
        if (block.read != BlockRead::whole) reportDamagedBlock(unpacked, blocks, b);
        if (block.read == BlockRead::damaged) return QZ_ERR_UNKNOWN;
        kept.take(block);
        const codec::BlockExtent e =
            codec::measureBlock(block.cells, codec::blockBox(mgd, blocks, b), offsets);
        m.points.push_back(e.points);
        if (e.any) {
            for (int a = 0; a < 3; ++a) {
                if (m.count == 0) {
                    m.low[a] = e.low[a];
                    m.high[a] = e.high[a];
                }
                m.low[a] = e.low[a] < m.low[a] ? e.low[a] : m.low[a];
                m.high[a] = e.high[a] > m.high[a] ? e.high[a] : m.high[a];
                m.largest[a] = std::max(m.largest[a], e.largest[a]);
            }
            m.count += e.points;
        }
        if (m.count > 0x7FFFFFFFLL) {
            core::message("Failed to allocate memory\r\n");
            return QZ_ERR_NO_MEMORY;
        }
        return QZ_OK;
    });
}

// Writes the measured cloud to output as its blocks are decoded a second
// time, into a temporary file beside output that then takes its place as the
// output policy asks, reporting progress and removing each block's file
// after it; an output that cannot fit its file system is refused before it
// is begun, with both sizes; a device or a pipe is written in place. The
// messages and statuses are writeCloud's:
// "Error bound of the output" after a placed file, "Failed to write %s: %s"
// after a failed one, Status::cancelled on a cancel request; the temporary
// file never stays behind.
int streamCloud(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                const std::string& output, const io::StreamHead& head, const CloudMeasure& m) {
    if (core::cancelRequested()) return core::code(core::Status::cancelled);
    // A device or a pipe (say /dev/stdout) is written as it is.
    const bool inPlace = platform::isDeviceOrPipe(output);
    const std::string temporary = inPlace ? output : siblingTemporaryPath(output);
    const std::uint64_t needed = io::outputBytes(head);
    const std::optional<std::uint64_t> room = inPlace ? std::nullopt : platform::availableBytes(temporary);
    if (room && needed > *room) {
        core::messagef("The output needs %s%llu bytes but its file system has only %llu bytes free: %s\r\n",
                       head.outputType == 1 || head.outputType == 2 ? "" : "at least ",
                       static_cast<unsigned long long>(needed), static_cast<unsigned long long>(*room),
                       output.c_str());
        return QZ_ERR_UNKNOWN;
    }
    io::PointStream stream;
    std::vector<unsigned char> encoded;  // of one slab, on this thread
    const int n = static_cast<int>(blocks.I.size());
    const int step = n > 0 ? 60 / n : 0;
    int status = stream.open(temporary, head) ? QZ_OK : QZ_ERR_UNKNOWN;
    if (status == QZ_OK) {
        status = forEachReadBlock(
            unpacked, mgd, blocks, head.offsets, true,
            [&](int b, const ReadBlock& block) -> int {
                if (block.read == BlockRead::damaged) return QZ_ERR_UNKNOWN;
                // Records numbered for other points than those written so far
                // are not written (the stream fails).
                const bool inOrder = !stream.recordsNumbered() ||
                                     block.encodedFirst == static_cast<std::uint64_t>(stream.written());
                const int written =
                    block.encodedPoints >= 0
                        ? (inOrder && stream.writeEncoded(block.encoded, block.encodedPoints) ? QZ_OK
                                                                                             : QZ_ERR_UNKNOWN)
                        : forEachSlab(mgd, blocks, b, block, head.offsets, [&](const codec::BlockPoints& p) {
                              return writeOnPool(stream, head.outputType, p, encoded);
                          });
                if (written != QZ_OK) return written;
                core::progress((b + 1) * step);
                cleanUpAfterBlock(unpacked, blocks, b, L"QZ_Decompress");
                return QZ_OK;
            },
            stream.encodes() ? &stream : nullptr, &m.points, &m.kept);
    }
    const bool closed = stream.close();
    if (status == QZ_OK && closed &&
        (inPlace || (!core::cancelRequested() && placeOutput(temporary, output)))) {
        if (head.resolution > 0.0) {
            const double bound =
                writtenErrorBound(head.resolution, stream.step(), m.largest, head.offsets, head.count);
            core::messagef("Error bound of the output : %.4g\r\n", bound);
        }
        return QZ_OK;
    }
    const std::string why = lastErrorText();
    if (!inPlace) platform::removeFile(temporary);
    if (core::cancelRequested()) return core::code(core::Status::cancelled);
    if (status == QZ_ERR_NO_MEMORY) return status;
    core::messagef("Failed to write %s: %s\r\n", output.c_str(), why.c_str());
    return QZ_ERR_UNKNOWN;
}

// Whether the arrays of the cloud the blocks' masks announce can be had: at
// most 2^31 - 1 points, and room for three float arrays of them now (asked
// for and given back). False after the table's text and a line naming the
// points and the bytes; a cancel request leaves it to the decoding to stop.
// kept: the cells of a dense archive's blocks as far as kKeptCellBytes go,
// for the decoding that follows.
bool cloudFitsInMemory(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                       std::vector<std::optional<codec::SparseCells>>& kept) {
    std::int64_t total = 0;
    const double none[3] = {0.0, 0.0, 0.0};
    KeptCells keeping(mgd, kept);
    (void)forEachReadBlock(unpacked, mgd, blocks, none, false, [&](int b, const ReadBlock& block) -> int {
        total += codec::blockPointCount(block.cells, codec::blockBox(mgd, blocks, b));
        keeping.take(block);
        return QZ_OK;
    });
    // The arrays grow in steps past the points.
    const std::int64_t room = total + 2 * codec::kGrowthStep;
    const std::int64_t bytes = core::checkedByteSize(room, static_cast<std::int64_t>(sizeof(float)));
    bool fits = total <= 0x7FFFFFFFLL && bytes >= 0;
    if (fits) {
        const std::unique_ptr<float[]> trial(new (std::nothrow) float[static_cast<std::size_t>(3 * room)]);
        fits = trial != nullptr;
    }
    if (!fits) {
        core::message("Failed to allocate memory\r\n");
        core::messagef("The archive holds %lld points; their arrays (%lld bytes) cannot be had\r\n",
                       static_cast<long long>(total), static_cast<long long>(3 * room * 4));
    }
    return fits;
}

// The closing lines of a decompression to a file and its log.
int finishDecompression(double start, const std::string& logPath, int overwrite, const codec::MultiGD& mgd,
                        int count) {
    const double seconds = (core::nowMilliseconds() - start) / 1000.0;
    core::messagef("Total time = %.2lf seconds\r\n", seconds);
    if (!logPath.empty()) appendDecompressionLog(logPath, overwrite, mgd.voxelSize / 3.0, count, seconds);
    core::progress(100);
    return QZ_OK;
}

// restore: a LAS output carries the archive's attributes.
int decompressFile(std::string input, std::string output, const std::string& logPath, int overwrite,
                   int outputType, bool restore = false) {
    const double start = core::nowMilliseconds();
    makeAbsolutePath(input);
    makeAbsolutePath(output);
    announceRunLog(logPath, overwrite);
    if (!platform::pathExists(input)) {
        core::message("The input file is not exist.");
        return QZ_ERR_NO_INPUT;
    }
    // The points would take the place of the archive they come from: refused
    // before the archive is opened.
    if (sameFolderEntry(input, output)) {
        core::messagef("Failed to write %s: it is the input itself\r\n", output.c_str());
        return QZ_ERR_UNKNOWN;
    }
    core::progress(0);

    if (core::cancelRequested()) return core::code(core::Status::cancelled);
    Unpacked unpacked;
    int status = openAndLocate(input, unpacked, [] { core::progress(5); });
    if (status != QZ_OK) return status;
    const WorkingDirectoryGuard guard{unpacked};

    core::messagef("Input File : %s\r\n", input.c_str());
    core::messagef("Output File : %s\r\n", output.c_str());
    core::messagef("File Base : %s\r\n", unpacked.fileBase.c_str());
    core::messagef("Log File : %s\r\n", logPath.c_str());
    core::messagef("Overwrite Log : %d\r\n", overwrite);

    codec::MultiGD mgd;
    const core::Outcome r = readGrid(unpacked, mgd);
    core::progress(10);
    status = descriptorStatus(unpacked.descriptor, mgd, DescriptorTexts::Decompression, r);
    if (status != QZ_OK) return status;
    // A LAZ output of the C interface is the LAS output, compressed.
    const bool lasLike = outputType == 1 || (restore && outputType == 4);
    if (lasLike && unpacked.crsDamaged) {
        // The output would lose the coordinate system the archive holds.
        core::messagef("The coordinate system entry %s is damaged\r\n",
                       format::extraEntryName(unpacked.fileBase, "crs").c_str());
        return QZ_ERR_UNKNOWN;
    }
    std::optional<format::PointAttributes> attributes;
    if (restore && lasLike) {
        status = readAttributeEntries(input, unpacked, attributes);
        if (status != QZ_OK) return status;
        if (outputType == 4 && attributes && !io::laz::codesAttributes(*attributes)) {
            // Records the LAZ writer does not code from attributes (a switch
            // of scanner channel in formats 7 and 8, or 6 with extra bytes):
            // the points go without them.
            core::messagef("The point attributes (point format %d) are not written to a LAZ output\r\n",
                           attributes->pointFormat);
            attributes.reset();
        }
    }

    const codec::BlockList blocks = codec::buildBlockList(mgd);
    const int n = static_cast<int>(blocks.I.size());
    // A file of points (LAS, XYZ binary, XYZ ASCII, LAZ) is written as its
    // blocks are decoded, after a first pass that gives its head; a cloud
    // without points is written whole.
    bool measured = false;  // a first pass found no points: nothing left to decode
    if (n > 0) {
        io::StreamHead head;
        head.outputType = outputType;
        head.offsets[0] = mgd.xMin;
        head.offsets[1] = mgd.yMin;
        head.offsets[2] = 0.0;
        head.resolution = mgd.voxelSize / 3.0;
        head.attributes = attributes ? &*attributes : nullptr;
        if (lasLike && unpacked.lasExtras) head.extras = &*unpacked.lasExtras;
        CloudMeasure measure;
        core::progress(30);
        status = measureCloud(unpacked, mgd, blocks, head.offsets, measure);
        if (status != QZ_OK) return status;
        status = checkAttributeCount(attributes, static_cast<long>(measure.count));
        if (status != QZ_OK) return status;
        if (measure.count > 0) {
            head.count = static_cast<int>(measure.count);
            for (int a = 0; a < 3; ++a) {
                head.low[a] = measure.low[a];
                head.high[a] = measure.high[a];
            }
            core::messagef("%d points extracted from compressed data\r\n", head.count);
            core::messagef("Printing point cloud to %s\r\n", output.c_str());
            core::messagef("Outputfile type %i\r\n", outputType);
            status = streamCloud(unpacked, mgd, blocks, output, head, measure);
            if (status != QZ_OK) return status;
            removeWorkingDirectory(unpacked, L"QZ_Decompress");
            core::progress(95);
            return finishDecompression(start, logPath, overwrite, mgd, head.count);
        }
        measured = true;
    }

    DoubleArray1Doffset x, y, z;
    if (!codec::prepareOutputArrays(mgd, x, y, z)) return QZ_ERR_NO_MEMORY;
    int count = 0;
    core::progress(30);

    if (n > 0 && !measured) {
        const int step = 60 / n;
        status = decodeAllBlocks(unpacked, mgd, blocks, x, y, z, count, L"QZ_Decompress",
                                 [&](int b) { core::progress((b + 1) * step); });
        if (status != QZ_OK) return status;
    }

    removeWorkingDirectory(unpacked, L"QZ_Decompress");
    status = checkAttributeCount(attributes, count);
    if (status != QZ_OK) return status;

    core::messagef("%d points extracted from compressed data\r\n", count);
    core::messagef("Printing point cloud to %s\r\n", output.c_str());
    core::messagef("Outputfile type %i\r\n", outputType);
    core::progress(95);
    const format::LasHeaderExtras* extras = lasLike && unpacked.lasExtras ? &*unpacked.lasExtras : nullptr;
    if (!writeCloud(output, outputType, x, y, z, count, mgd.voxelSize / 3.0,
                    attributes ? &*attributes : nullptr, extras)) {
        return core::cancelRequested() ? core::code(core::Status::cancelled) : QZ_ERR_UNKNOWN;
    }

    return finishDecompression(start, logPath, overwrite, mgd, count);
}

int decompressToArrays(std::string input, int* count, DoubleArray1Doffset* x, DoubleArray1Doffset* y,
                       DoubleArray1Doffset* z) {
    if (!platform::pathExists(input)) return QZ_ERR_NO_INPUT;
    const std::string logPath = kMemoryLogName;
    std::string outputName;
    makeAbsolutePath(input);
    makeAbsolutePath(outputName);
    announceRunLog(logPath, 1);
    core::resetStamps();
    core::takeStamp();
    core::progress(0);
    core::message("Starting Decompress.........................................................\r\n");
    if (count == nullptr || x == nullptr || y == nullptr || z == nullptr) {
        core::message("No point count or coordinate arrays given\r\n");
        return QZ_ERR_UNKNOWN;
    }

    if (core::cancelRequested()) return core::code(core::Status::cancelled);
    Unpacked unpacked;
    int status = openAndLocate(input, unpacked, [] {
        core::takeStamp();
        core::progress(5);
    });
    if (status != QZ_OK) return status;
    const WorkingDirectoryGuard guard{unpacked};

    core::messagef("Input File : %s\r\n", input.c_str());
    core::messagef("Output File : %s\r\n", outputName.c_str());
    core::messagef("File Base : %s\r\n", unpacked.fileBase.c_str());
    core::messagef("Log File : %s\r\n", logPath.c_str());
    core::messagef("Overwrite Log : %d\r\n", 1);

    core::takeStamp();
    core::progress(10);
    codec::MultiGD mgd;
    const core::Outcome r = readGrid(unpacked, mgd);
    core::takeStamp();
    core::progress(15);
    status = descriptorStatus(unpacked.descriptor, mgd, DescriptorTexts::Decompression, r);
    if (status != QZ_OK) return status;

    const codec::BlockList blocks = codec::buildBlockList(mgd);
    std::vector<std::optional<codec::SparseCells>> kept;
    if (!cloudFitsInMemory(unpacked, mgd, blocks, kept)) return QZ_ERR_NO_MEMORY;
    if (!codec::prepareOutputArrays(mgd, *x, *y, *z)) return QZ_ERR_NO_MEMORY;
    *count = 0;
    core::takeStamp();
    core::progress(20);

    const int n = static_cast<int>(blocks.I.size());
    if (n > 0) {
        const double step = 80.0 / n;
        status = decodeAllBlocks(unpacked, mgd, blocks, *x, *y, *z, *count, L"QZ_DecompressFromMemory",
                                 [&](int b) {
                                     core::takeStamp();
                                     core::progress(static_cast<int>((b + 1) * step));
                                 },
                                 &kept);
        if (status != QZ_OK) {
            // No partial cloud passes for the archive's.
            *count = 0;
            return status;
        }
    }
    removeWorkingDirectory(unpacked, L"QZ_DecompressFromMemory");
    core::takeStamp();
    core::progress(100);
    core::messagef("%d points extracted from compressed data\r\n", *count);
    core::message(
        "Done!\r\nYou want to get more high quality output,\r\n Please change the value of the resolution of "
        "compression section\r\n(High Quality:0.1~ Low Quality:4.0)\r\n");
    core::message("-------------------------------------------------------------\r\n");
    core::messagef("Total Decompression Time:\t%.2lf seconds\r\n", core::stampSeconds());
    return QZ_OK;
}

}  // namespace

int decompressRestoring(const std::string& input, const std::string& output, int outputType) {
    return guarded(
        [&] { return exportedStatus(decompressFile(input, output, std::string(), 0, outputType, true)); });
}

}  // namespace quillet::api

using namespace quillet;

int QZ_Decompress(std::string input, std::string output, std::string logPath, int overwriteLog,
                  int outputType) {
    return api::guarded([&] {
        return api::exportedStatus(
            api::decompressFile(std::move(input), std::move(output), logPath, overwriteLog, outputType));
    });
}

int QZ_DecompressToMemory(std::string input, int* count, DoubleArray1Doffset* x, DoubleArray1Doffset* y,
                          DoubleArray1Doffset* z) {
    return api::guarded(
        [&] { return api::exportedStatus(api::decompressToArrays(std::move(input), count, x, y, z)); });
}
