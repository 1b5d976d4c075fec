#include "api/library_state.h"

namespace quillet::state {

namespace {

QZ_MessageFunc g_message = nullptr;
QZ_ProgressFunc g_progress = nullptr;
double g_stamps[kStampCapacity] = {};
int g_stampCount = 0;
api::QcList g_openBlocks;

}  // namespace

QZ_MessageFunc messageCallback() { return g_message; }
void setMessageCallback(QZ_MessageFunc callback) { g_message = callback; }
QZ_ProgressFunc progressCallback() { return g_progress; }
void setProgressCallback(QZ_ProgressFunc callback) { g_progress = callback; }

void resetStamps() { g_stampCount = 0; }

void takeStamp(double milliseconds) {
    if (g_stampCount < kStampCapacity) {
        g_stamps[g_stampCount++] = milliseconds;
    } else {
        g_stamps[kStampCapacity - 1] = milliseconds;
    }
}

int stampCount() { return g_stampCount; }

double stampAt(int index) { return (index >= 0 && index < g_stampCount) ? g_stamps[index] : 0.0; }

double stampSeconds() {
    if (g_stampCount == 0) return 0.0;
    return (g_stamps[g_stampCount - 1] - g_stamps[0]) / 1000.0;
}

api::QcList& openBlocks() { return g_openBlocks; }

void resetAll() {
    g_message = nullptr;
    g_progress = nullptr;
    g_stampCount = 0;
}

}  // namespace quillet::state
