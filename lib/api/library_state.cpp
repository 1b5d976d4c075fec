/*
 * Keeps the list of open blocks and the output policy in file-local variables; the policy
 * questions each test one flag of a fresh load.
 */
#include "api/library_state.h"

#include <atomic>

#include "api/exports.h"
#include "core/report.h"
#include "core/stamps.h"

namespace quillet::api {

namespace {

QcList g_openBlocks;
std::atomic<int> g_outputPolicy{QZ_OUTPUT_DEFAULT};

}  // namespace

QcList& openBlocks() { return g_openBlocks; }

int outputPolicy() { return g_outputPolicy.load(); }

// Unknown bits are dropped before the swap: 9 is stored as 1.
int setOutputPolicy(int flags) { return g_outputPolicy.exchange(flags & QZ_OUTPUT_FLAGS); }

bool replacesOutputs() { return (outputPolicy() & QZ_OUTPUT_REPLACE) != 0; }

bool keepsFailedArchive() { return (outputPolicy() & QZ_OUTPUT_KEEP_ARCHIVE) != 0; }

bool acceptsMissingBlocks() { return (outputPolicy() & QZ_OUTPUT_ACCEPT_MISSING_BLOCKS) != 0; }

// The open blocks and the output policy stay as they are.
void resetAll() {
    core::setMessageCallback(nullptr);
    core::setProgressCallback(nullptr);
    core::resetStamps();
}

}  // namespace quillet::api
