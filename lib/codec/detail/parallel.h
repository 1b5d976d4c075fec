// Splitting a loop over points into contiguous chunks that run on worker
// threads. Chunks are numbered in point order, so that results merged chunk
// by chunk come out exactly as one pass in order would give them. Exceptions
// of a chunk reach the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

namespace quillet::codec::detail {

// Worker threads for the work that parallelises: one per core, at most 16.
inline unsigned workerCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min(cores, 16u);
}

// How many chunks to cut n items into: one per worker, but no chunk smaller
// than minChunk (so that small inputs stay on the calling thread).
inline std::size_t chunkCount(std::size_t n, std::size_t minChunk = 1 << 18) {
    return std::max<std::size_t>(1, std::min<std::size_t>(workerCount(), n / minChunk));
}

// The number of elements of the given width from one chunk's table to the
// next, so that tables of neighbouring chunks never share a cache line.
inline std::size_t paddedStride(std::size_t elements, std::size_t width) {
    constexpr std::size_t kLine = 64;
    const std::size_t perLine = std::max<std::size_t>(1, kLine / width);
    return (elements + perLine - 1) / perLine * perLine + perLine;
}

// Runs work(chunk, begin, end) for chunks of [0, n), chunk 0 on the calling
// thread and the others on worker threads; returns when all are done.
template <class Work>
void forChunks(std::size_t n, std::size_t chunks, Work&& work) {
    if (chunks <= 1) {
        work(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    const auto begin = [&](std::size_t c) { return n * c / chunks; };
    std::vector<std::future<void>> others;
    others.reserve(chunks - 1);
    for (std::size_t c = 1; c < chunks; ++c) {
        others.push_back(std::async(std::launch::async, [&, c] { work(c, begin(c), begin(c + 1)); }));
    }
    work(std::size_t{0}, begin(0), begin(1));
    for (auto& f : others) f.get();
}

}  // namespace quillet::codec::detail
