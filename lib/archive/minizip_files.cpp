/*
 * Implements two sets of minizip callbacks, one for reading and one for writing, over plain file
 * descriptors. An open function returns a heap object that minizip hands back as the opaque stream
 * to each later call, until the close function deletes it. Both sides keep their own position and
 * use pread and pwrite, so a seek only changes a number and the descriptor's offset plays no part.
 * The first failed read or write sets a flag that is not cleared, and later transfers then give 0
 * bytes.
 */
#include "archive/detail/minizip_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace quillet::archive::detail {

namespace {

constexpr std::size_t kWindowBytes = std::size_t{1} << 16;

// Holds the file's bytes [at, at + length). A length of 0 matches no position, so such a window is
// never read from.
struct Window {
    std::uint64_t at = 0;
    std::size_t length = 0;
    std::uint64_t used = 0;  // when it last served a read, for the choice of the one to refill
    std::unique_ptr<unsigned char[]> bytes;
};

struct Stream {
    int fd = -1;
    // Taken once at open and used only for seeks from the end; where reads stop is decided by
    // pread.
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    // Counts the pieces served from windows and acts as their clock. It is raised before use, so a
    // window that has served nothing keeps 0 and is refilled first.
    std::uint64_t reads = 0;
    bool failed = false;
    Window windows[2];
};

// Reads up to n bytes at offset into out, as far as the file goes; false on
// an error of the file.
bool readAt(int fd, std::uint64_t offset, unsigned char* out, std::size_t n, std::size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The end of the file is no error: the caller sees it as got being less than n.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Only regular files are accepted, since positioned reads and a size known at open are needed.
// Allocation failures become a null result, because the caller is C code that expects no
// exception.
voidpf openFile(voidpf, const void* filename, int mode) {
    if (filename == nullptr || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ ||
        (mode & ZLIB_FILEFUNC_MODE_CREATE) != 0)
        return nullptr;
    const int fd = ::open(static_cast<const char*>(filename), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    Stream* stream = nullptr;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) stream = new (std::nothrow) Stream;
    if (stream == nullptr) {
        ::close(fd);
        return nullptr;
    }
    stream->fd = fd;
    stream->size = static_cast<std::uint64_t>(st.st_size);
    return stream;
}

// Returns fewer bytes than asked at the end of the file or on an error; errorOf tells the two
// apart.
uLong readFile(voidpf, voidpf opaque, void* buffer, uLong size) {
    auto* s = static_cast<Stream*>(opaque);
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t given = 0;
    const auto want = static_cast<std::size_t>(size);
    if (s->failed) return 0;
    if (want >= kWindowBytes) {
        // Large reads (entry data) go to the file as they are.
        std::size_t got = 0;
        if (!readAt(s->fd, s->position, out, want, got)) s->failed = true;
        s->position += got;
        return static_cast<uLong>(got);
    }
    while (given < want) {
        Window* hit = nullptr;
        // The windows may overlap, and either copy will do.
        for (Window& w : s->windows)
            if (w.bytes && s->position >= w.at && s->position < w.at + w.length) hit = &w;
        if (hit == nullptr) {
            // The window served least recently is refilled from here.
            hit = s->windows[0].used <= s->windows[1].used ? &s->windows[0] : &s->windows[1];
            if (!hit->bytes) hit->bytes.reset(new (std::nothrow) unsigned char[kWindowBytes]);
            // Emptied before the read, so that after an error the half-overwritten bytes cannot
            // pass for those of the old offset.
            hit->length = 0;
            if (!hit->bytes) {
                s->failed = true;
                break;
            }
            std::size_t got = 0;
            if (!readAt(s->fd, s->position, hit->bytes.get(), kWindowBytes, got)) {
                s->failed = true;
                break;
            }
            hit->at = s->position;
            hit->length = got;
            if (got == 0) break;  // the end of the file
        }
        hit->used = ++s->reads;
        const std::size_t from = static_cast<std::size_t>(s->position - hit->at);
        // A read that crosses the end of a window takes another turn. With a window at 0 and
        // position 65530, a read of 10 copies 6 bytes, then refills the other window from 65536
        // for the last 4.
        const std::size_t n = std::min(want - given, hit->length - from);
        std::memcpy(out + given, hit->bytes.get() + from, n);
        given += n;
        s->position += n;
    }
    return static_cast<uLong>(given);
}

uLong writeNothing(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T tellFile(voidpf, voidpf opaque) { return static_cast<Stream*>(opaque)->position; }

// Where a seek from origin by offset lands in a stream at position whose
// file ends at end; false for an unknown origin or a place beyond the
// largest offset. Offsets are unsigned here: minizip seeks from the end with
// the distance back as a wrapped value, as fseeko would take a negative one.
bool seekTarget(int origin, ZPOS64_T offset, std::uint64_t position, std::uint64_t end, std::uint64_t& target) {
    std::uint64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            base = 0;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            base = position;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            base = end;
            break;
        default:
            return false;
    }
    // The sum wraps on purpose. With end 100, an offset of 2^64 - 22 lands at 78; with end 10 it
    // gives 2^64 - 12, which the next line refuses.
    target = base + static_cast<std::uint64_t>(offset);
    return target <= static_cast<std::uint64_t>(INT64_MAX);
}

// A place past the end is accepted, and a read there gives 0 bytes. A refused seek leaves the
// position alone.
long seekFile(voidpf, voidpf opaque, ZPOS64_T offset, int origin) {
    auto* s = static_cast<Stream*>(opaque);
    std::uint64_t target = 0;
    if (!seekTarget(origin, offset, s->position, s->size, target)) return -1;
    s->position = target;
    return 0;
}

int closeFile(voidpf, voidpf opaque) {
    auto* s = static_cast<Stream*>(opaque);
    const int closed = ::close(s->fd);
    delete s;
    return closed == 0 ? 0 : -1;
}

int errorOf(voidpf, voidpf opaque) { return static_cast<Stream*>(opaque)->failed ? 1 : 0; }

// What the writing functions keep of one file.
constexpr std::size_t kWriteBufferBytes = std::size_t{1} << 20;

// The buffered bytes are the file's newest content for [bufferAt, bufferAt + buffered) and have no
// gaps, so one write can flush them.
struct WriteStream {
    int fd = -1;
    std::uint64_t position = 0;
    std::uint64_t bufferAt = 0;  // the file offset of the buffer's first byte
    std::size_t buffered = 0;
    std::uint64_t end = 0;  // of what reached the file
    bool failed = false;
    std::unique_ptr<unsigned char[]> buffer;
};

bool writeAt(int fd, std::uint64_t offset, const unsigned char* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, bytes + done, n - done, static_cast<off_t>(offset + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Without this, a write that makes no progress would loop forever.
        if (w == 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// Leaves bufferAt as it is; writeFile sets it when the next write starts a buffer elsewhere.
bool flush(WriteStream& s) {
    if (s.buffered == 0 || s.failed) return !s.failed;
    if (!writeAt(s.fd, s.bufferAt, s.buffer.get(), s.buffered)) {
        s.failed = true;
        return false;
    }
    s.end = std::max<std::uint64_t>(s.end, s.bufferAt + s.buffered);
    s.buffered = 0;
    return true;
}

voidpf openForWriting(voidpf, const void* filename, int mode) {
    // minizip asks for reading and writing when it creates an archive, but
    // reads nothing of a new one.
    if (filename == nullptr || (mode & ZLIB_FILEFUNC_MODE_CREATE) == 0 || (mode & ZLIB_FILEFUNC_MODE_WRITE) == 0)
        return nullptr;
    auto* stream = new (std::nothrow) WriteStream;
    if (stream == nullptr) return nullptr;
    // Allocated before the file is opened, so that running out of memory does not truncate an
    // existing archive.
    stream->buffer.reset(new (std::nothrow) unsigned char[kWriteBufferBytes]);
    if (!stream->buffer) {
        delete stream;
        return nullptr;
    }
    stream->fd = ::open(static_cast<const char*>(filename), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (stream->fd < 0) {
        delete stream;
        return nullptr;
    }
    return stream;
}

uLong writeFile(voidpf, voidpf opaque, const void* bytes, uLong size) {
    auto* s = static_cast<WriteStream*>(opaque);
    const auto* in = static_cast<const unsigned char*>(bytes);
    const auto n = static_cast<std::size_t>(size);
    if (s->failed) return 0;
    // The position may equal the end of the buffered bytes, which is a plain append, but not lie
    // beyond it, which would leave unset bytes between. The whole write must fit too: with
    // 1,048,000 bytes buffered from 0, appending 1,000 would pass 1,048,576, so the buffer is
    // flushed and restarts at 1,048,000.
    const bool inside = s->position >= s->bufferAt && s->position <= s->bufferAt + s->buffered &&
                        s->position - s->bufferAt + n <= kWriteBufferBytes;
    if (!inside) {
        if (!flush(*s)) return 0;
        // The flush above comes first, so older buffered bytes cannot later overwrite these.
        if (n >= kWriteBufferBytes) {
            if (!writeAt(s->fd, s->position, in, n)) {
                s->failed = true;
                return 0;
            }
            s->position += n;
            s->end = std::max(s->end, s->position);
            return size;
        }
        s->bufferAt = s->position;
    }
    const auto from = static_cast<std::size_t>(s->position - s->bufferAt);
    std::memcpy(s->buffer.get() + from, in, n);
    // A patch inside the buffer must not shorten it: with 5,000 bytes buffered from 0, 4 bytes
    // written at 14 leave the count at 5,000.
    s->buffered = std::max(s->buffered, from + n);
    s->position += n;
    return size;
}

uLong readNothing(voidpf, voidpf, void*, uLong) { return 0; }

ZPOS64_T tellWritten(voidpf, voidpf opaque) { return static_cast<WriteStream*>(opaque)->position; }

long seekWritten(voidpf, voidpf opaque, ZPOS64_T offset, int origin) {
    auto* s = static_cast<WriteStream*>(opaque);
    std::uint64_t target = 0;
    // The file's end counts bytes still in the buffer, and what was flushed may reach further when
    // the buffer was restarted at an earlier place.
    const std::uint64_t end = std::max<std::uint64_t>(s->end, s->bufferAt + s->buffered);
    if (!seekTarget(origin, offset, s->position, end, target)) return -1;
    s->position = target;
    return 0;
}

// The last flush must come before the close. The descriptor and the stream are released even when
// it fails, so the stream must not be used again whatever is returned.
int closeWritten(voidpf, voidpf opaque) {
    auto* s = static_cast<WriteStream*>(opaque);
    const bool flushed = flush(*s);
    const int closed = ::close(s->fd);
    delete s;
    return flushed && closed == 0 ? 0 : -1;
}

int writeErrorOf(voidpf, voidpf opaque) { return static_cast<WriteStream*>(opaque)->failed ? 1 : 0; }

}  // namespace

// These callbacks cast the stream to WriteStream and those of windowedReadFunctions to Stream, so
// the two tables must not be mixed.
zlib_filefunc64_def bufferedWriteFunctions() {
    zlib_filefunc64_def f{};
    f.zopen64_file = openForWriting;
    f.zread_file = readNothing;
    f.zwrite_file = writeFile;
    f.ztell64_file = tellWritten;
    f.zseek64_file = seekWritten;
    f.zclose_file = closeWritten;
    f.zerror_file = writeErrorOf;
    f.opaque = nullptr;
    return f;
}

zlib_filefunc64_def windowedReadFunctions() {
    zlib_filefunc64_def f{};
    f.zopen64_file = openFile;
    f.zread_file = readFile;
    f.zwrite_file = writeNothing;
    f.ztell64_file = tellFile;
    f.zseek64_file = seekFile;
    f.zclose_file = closeFile;
    f.zerror_file = errorOf;
    f.opaque = nullptr;
    return f;
}

}  // namespace quillet::archive::detail
