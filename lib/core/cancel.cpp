/*
 * Combines a process-wide atomic flag with the calling thread's own stop request; relaxed order
 * suffices because the flag publishes no other data.
 */
#include "core/cancel.h"

#include <atomic>

#include "core/report.h"

namespace quillet::core {

namespace {

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the request is set from signal handlers");

}  // namespace

void requestCancel(bool on) noexcept { g_cancel.store(on, std::memory_order_relaxed); }

bool cancelRequested() noexcept { return g_cancel.load(std::memory_order_relaxed) || stopRequested(); }

}  // namespace quillet::core
