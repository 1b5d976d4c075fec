#include "api/attributes_run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <set>

#include "api/exports.h"
#include "api/file_moves.h"
#include "archive/zipper.h"
#include "core/parallel.h"
#include "core/report.h"
#include "format/names.h"
#include "io/attribute_reader.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

// One attribute entry inflated once, by a task on the pool or by the thread
// that needs it, whichever comes first: that thread never waits on the pool
// for it (where it would run other queued tasks meanwhile, the inflation of
// the largest entry among them), only on the thread that inflates it.
class Inflation {
public:
    // Inflates the entry unless another thread has begun to.
    void run(const std::string& path, const archive::EntryLocation& entry) {
        int idle = kIdle;
        if (!state_.compare_exchange_strong(idle, kRunning, std::memory_order_acq_rel)) return;
        try {
            whole_ = archive::ReadLocatedEntry(path, entry, bytes_);
        } catch (...) {
            error_ = std::current_exception();
        }
        state_.store(kDone, std::memory_order_release);
        state_.notify_all();
    }
    // Inflates the entry here, or waits for the thread that does; throws
    // what the inflation threw.
    bool take(const std::string& path, const archive::EntryLocation& entry,
              std::vector<unsigned char>& bytes) {
        run(path, entry);
        for (int s = state_.load(std::memory_order_acquire); s != kDone;
             s = state_.load(std::memory_order_acquire))
            state_.wait(s, std::memory_order_acquire);
        if (error_) std::rethrow_exception(error_);
        bytes = std::move(bytes_);
        return whole_;
    }

private:
    static constexpr int kIdle = 0, kRunning = 1, kDone = 2;
    std::atomic<int> state_{kIdle};
    bool whole_ = false;
    std::vector<unsigned char> bytes_;
    std::exception_ptr error_;
};

// Bit k stands for kind k, so bits 0 and 2 give the two titles joined by a comma. No known bit
// gives "none".
std::string kindList(unsigned bits) {
    std::string text;
    for (int k = 0; k < format::kAttributeKinds; ++k) {
        if ((bits & (1u << k)) == 0) continue;
        text += (text.empty() ? "" : ", ") + std::string(format::attributeTitle(k));
    }
    return text.empty() ? "none" : text;
}

}  // namespace

int loadAttributes(const std::string& input, unsigned keep, int count, format::PointAttributes& out) {
    core::Result<io::LasAttributes> read = io::readLasAttributes(input, keep, count);
    if (!read) {
        core::messagef("Failed to read the point attributes of %s: %s\r\n", input.c_str(),
                       read.problem().c_str());
        return read.status() == core::Status::noMemory ? QZ_ERR_NO_MEMORY : QZ_ERR_OPEN_LAS;
    }
    // A file that yields fewer records than the geometry has points is refused, since some points
    // would be left without values. The caller's out is still untouched here.
    if (read->attributes.count != static_cast<std::uint64_t>(count)) {
        core::messagef("Failed to read the point attributes of %s: %llu of %d points\r\n", input.c_str(),
                       static_cast<unsigned long long>(read->attributes.count), count);
        return QZ_ERR_OPEN_LAS;
    }
    // The kinds reported next are read from out, because read has been moved from.
    out = std::move(read->attributes);
    core::messagef("Kept Attributes : %s\r\n", kindList(out.keptBits()).c_str());
    return QZ_OK;
}

int attributeEntries(const format::PointAttributes& input, const format::PointGroups& groups,
                     const std::string& fileBase, std::vector<NamedBytes>& entries) {
    core::Result<format::PointAttributes> kept = format::aggregateAttributes(input, groups);
    if (!kept && kept.status() == core::Status::noMemory) {
        core::message("Failed to allocate memory\r\n");
        return QZ_ERR_NO_MEMORY;
    }
    if (!kept) {
        core::messagef("Failed to keep the attributes: %s\r\n", kept.problem().c_str());
        return QZ_ERR_UNKNOWN;
    }
    // One entry per column, made on the pool.
    const std::size_t first = entries.size();
    for (const format::AttributeColumn& column : kept->columns)
        entries.push_back({format::extraEntryName(fileBase, format::attributeWord(column.kind)), {}});
    const std::size_t n = kept->columns.size();
    core::forChunks(n, n, [&](std::size_t c, std::size_t, std::size_t) {
        entries[first + c].bytes = format::encodeAttributeEntry(*kept, kept->columns[c]);
    });
    return QZ_OK;
}

int readAttributeEntries(const std::string& input, const Unpacked& unpacked,
                         std::optional<format::PointAttributes>& out) {
    out.reset();
    std::set<std::string> wanted;
    for (int k = 0; k < format::kAttributeKinds; ++k)
        wanted.insert(format::extraEntryName(unpacked.fileBase, format::attributeWord(k)));
    archive::QcUnzipper unzipper;
    if (!unzipper.OpenArchive(input)) {
        // The reason first: the run's last message stays the one it always was.
        core::messagef("Cannot open %s: %s\r\n", input.c_str(), archive::zipOpenProblem(input).c_str());
        core::message("Critial Error!!!");
        return QZ_ERR_OPEN_Q3D;
    }
    unzipper.setEntrySizeLimit(std::numeric_limits<std::uint32_t>::max());
    // The entries are read from the archive where they lie, never written
    // out: a full disk does not pass for a damaged entry.
    std::vector<archive::EntryLocation> located;
    (void)unzipper.LocateWanted(
        [&](const archive::EntryInfo& info) -> std::optional<std::uint64_t> {
            if (wanted.count(info.name) == 0) return std::nullopt;
            return std::numeric_limits<std::uint32_t>::max();
        },
        located, nullptr);
    const std::vector<std::string> failed = unzipper.failedEntries();
    unzipper.CloseArchive();
    // The entry of each kind (of two entries of one name the later counts),
    // null for none and for one that cannot be extracted whole.
    std::vector<const archive::EntryLocation*> entries(format::kAttributeKinds, nullptr);
    std::vector<bool> broken(format::kAttributeKinds, false);
    for (int k = 0; k < format::kAttributeKinds; ++k) {
        const std::string name = format::extraEntryName(unpacked.fileBase, format::attributeWord(k));
        const auto at = static_cast<std::size_t>(k);
        broken[at] = std::find(failed.begin(), failed.end(), name) != failed.end();
        if (broken[at]) continue;
        for (const archive::EntryLocation& l : located)
            if (l.info.name == name) entries[at] = &l;
    }
    // The entries are inflated on the pool, each in one task, the largest
    // first, while they are decoded here one after another in kind order:
    // the inflated entries not yet decoded hold no more than the largest one
    // besides the one decoded next (which is inflated whatever its size).
    const auto size = [&](int k) {
        return static_cast<std::uint64_t>(entries[static_cast<std::size_t>(k)]->info.uncompressedSize);
    };
    std::vector<int> largestFirst;
    std::uint64_t largest = 0;
    for (int k = 0; k < format::kAttributeKinds; ++k) {
        if (entries[static_cast<std::size_t>(k)] == nullptr) continue;
        largestFirst.push_back(k);
        largest = std::max(largest, size(k));
    }
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [&](int a, int b) { return size(a) > size(b); });
    std::vector<Inflation> inflations(format::kAttributeKinds);
    std::vector<bool> launched(format::kAttributeKinds, false);
    std::uint64_t holding = 0;
    std::size_t nextLaunch = 0;  // of largestFirst
    // Declared after what the tasks use: tasks still in flight are waited
    // for when they go.
    std::vector<core::Task<void>> inflating;
    inflating.reserve(largestFirst.size());
    const auto launchAhead = [&] {
        for (; nextLaunch < largestFirst.size(); ++nextLaunch) {
            const int k = largestFirst[nextLaunch];
            const auto at = static_cast<std::size_t>(k);
            if (launched[at]) continue;
            if (holding + size(k) > largest) break;
            launched[at] = true;
            holding += size(k);
            Inflation& inflation = inflations[at];
            const archive::EntryLocation* entry = entries[at];
            inflating.push_back(
                core::runAsync([&input, &inflation, entry] { inflation.run(input, *entry); }));
        }
    };
    launchAhead();
    format::PointAttributes attributes;
    bool any = false;
    int status = QZ_OK;
    for (int k = 0; k < format::kAttributeKinds; ++k) {
        const auto at = static_cast<std::size_t>(k);
        const std::string name = format::extraEntryName(unpacked.fileBase, format::attributeWord(k));
        if (broken[at]) {
            core::messagef("The attribute entry %s is damaged: it cannot be extracted whole\r\n",
                           name.c_str());
            status = QZ_ERR_UNKNOWN;
        } else if (entries[at] != nullptr) {
            if (!launched[at]) {
                launched[at] = true;
                holding += size(k);
            }
            std::vector<unsigned char> bytes;
            const bool whole = inflations[at].take(input, *entries[at], bytes);
            // The first entry sets the count the others must have.
            const std::uint64_t expected = any ? attributes.count : format::kAnyCount;
            const core::Outcome read =
                whole ? format::decodeAttributeEntry(bytes.data(), bytes.size(), k, expected, attributes)
                      : core::Outcome::fail(core::Status::unknown, "it cannot be read whole");
            bytes = {};
            holding -= size(k);
            launchAhead();
            if (!read.ok()) {
                core::messagef("The attribute entry %s is damaged: %s\r\n", name.c_str(),
                               read.problem().c_str());
                status = read.status() == core::Status::noMemory ? QZ_ERR_NO_MEMORY : QZ_ERR_UNKNOWN;
            }
            any = true;
        }
    }
    if (status != QZ_OK) return status;
    if (any) out = std::move(attributes);
    return QZ_OK;
}

int checkAttributeCount(const std::optional<format::PointAttributes>& attributes, long count) {
    // No attributes is a valid case and passes for any count.
    if (!attributes || attributes->count == static_cast<std::uint64_t>(count)) return QZ_OK;
    core::messagef("The attribute entries are damaged: they hold %llu points, the archive %ld\r\n",
                   static_cast<unsigned long long>(attributes->count), count);
    return QZ_ERR_UNKNOWN;
}

}  // namespace quillet::api
