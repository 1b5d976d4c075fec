#include "api/library_state.h"

#include "core/report.h"
#include "core/stamps.h"

namespace quillet::api {

namespace {

QcList g_openBlocks;

}  // namespace

QcList& openBlocks() { return g_openBlocks; }

void resetAll() {
    core::setMessageCallback(nullptr);
    core::setProgressCallback(nullptr);
    core::resetStamps();
}

}  // namespace quillet::api
