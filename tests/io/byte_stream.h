// Streams over bytes for the LAS reader and writer tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace quillet::test {

struct StreamCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

// A temporary stream holding the bytes, positioned at its start.
inline Stream streamOf(const std::vector<std::uint8_t>& bytes) {
    Stream s(std::tmpfile());
    if (s && !bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), s.get());
    if (s) std::rewind(s.get());
    return s;
}

// Everything written to the stream so far.
inline std::vector<std::uint8_t> contentOf(FILE* f) {
    std::fflush(f);
    std::vector<std::uint8_t> bytes;
    std::rewind(f);
    unsigned char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    return bytes;
}

}  // namespace quillet::test
