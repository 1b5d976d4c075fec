/*
 * Keeps a per-thread list of millisecond times and derives the elapsed seconds from its first and
 * latest entries. Call resetStamps before a new run, or its time counts from the old first stamp.
 */
#include "core/stamps.h"

#include <cstdint>

#include "platform/platform.h"

namespace quillet::core {

namespace {

thread_local double g_stamps[kStampCapacity] = {};
thread_local int g_stampCount = 0;

}  // namespace

double nowMilliseconds() {
    std::int64_t seconds = 0;
    int milliseconds = 0;
    platform::currentTime(seconds, milliseconds);
    return static_cast<double>(seconds * 1000 + milliseconds);
}

void resetStamps() { g_stampCount = 0; }

void takeStamp() { takeStamp(nowMilliseconds()); }

void takeStamp(double milliseconds) {
    if (g_stampCount < kStampCapacity) {
        g_stamps[g_stampCount++] = milliseconds;
    } else {
        // The 21st stamp overwrites index 19; the count stays 20.
        g_stamps[kStampCapacity - 1] = milliseconds;
    }
}

int stampCount() { return g_stampCount; }

double stampAt(int index) { return (index >= 0 && index < g_stampCount) ? g_stamps[index] : 0.0; }

double stampSeconds() {
    if (g_stampCount == 0) return 0.0;
    return (g_stamps[g_stampCount - 1] - g_stamps[0]) / 1000.0;
}

}  // namespace quillet::core
