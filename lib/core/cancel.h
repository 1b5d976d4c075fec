// The process-wide cancel request. A caller (a signal handler, a dialog's
// Cancel button) sets it; the pipelines look at it between steps, stop, clean
// up what they made and return Status::cancelled. It stays set until cleared.
#pragma once

namespace quillet::core {

// Sets (true) or clears (false) the request. Async-signal-safe.
void requestCancel(bool on) noexcept;
// Whether the running call should stop: the process-wide request is set, or
// the calling thread's call (a CallScope of core/report.h) was asked to stop.
bool cancelRequested() noexcept;

}  // namespace quillet::core
