// Load and unload of the shared library, traced to the debug output. Linux
// tells a library nothing of threads starting and ending, so those are not
// traced.
#include "core/report.h"

namespace {

__attribute__((constructor)) void libraryLoaded() { quillet::core::debug(L"DLL_PROCESS_ATTACH\r\n"); }

__attribute__((destructor)) void libraryUnloaded() { quillet::core::debug(L"DLL_PROCESS_DETACH\r\n"); }

}  // namespace
