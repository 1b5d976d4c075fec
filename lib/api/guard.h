// The one place where the library catches: every export runs its work inside
// guarded(), so nothing is thrown across the interface. A failed allocation
// becomes QZ_ERR_NO_MEMORY with the table's text as a message; anything else
// QZ_ERR_UNKNOWN, with the failure's text where it has one. The internal
// status type crosses the interface as the exported code of the same number.
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "api/exports.h"
#include "core/report.h"
#include "core/status.h"

namespace quillet::api {

static_assert(core::code(core::Status::ok) == QZ_OK && core::code(core::Status::unknown) == QZ_ERR_UNKNOWN &&
                  core::code(core::Status::noFile) == QZ_ERR_NO_FILE &&
                  core::code(core::Status::noInput) == QZ_ERR_NO_INPUT &&
                  core::code(core::Status::noMemory) == QZ_ERR_NO_MEMORY &&
                  core::code(core::Status::inputType) == QZ_ERR_INPUT_TYPE &&
                  core::code(core::Status::createArchive) == QZ_ERR_CREATE_Q3D &&
                  core::code(core::Status::openArchive) == QZ_ERR_OPEN_Q3D &&
                  core::code(core::Status::archiveHeader) == QZ_ERR_Q3D_HEADER &&
                  core::code(core::Status::archiveVersion) == QZ_ERR_Q3D_VERSION &&
                  core::code(core::Status::fileBase) == QZ_ERR_FILE_BASE &&
                  core::code(core::Status::installDir) == QZ_ERR_INSTALL_DIR &&
                  core::code(core::Status::viewerMissing) == QZ_ERR_VIEWER_MISSING &&
                  core::code(core::Status::viewerStart) == QZ_ERR_VIEWER_START &&
                  core::code(core::Status::samplingRange) == QZ_ERR_SAMPLING_RANGE &&
                  core::code(core::Status::askResolution) == QZ_ASK_RESOLUTION &&
                  core::code(core::Status::openLas) == QZ_ERR_OPEN_LAS &&
                  core::code(core::Status::undefined) == QZ_ERR_UNDEFINED,
              "the internal statuses are the exported codes");

static_assert(std::is_same_v<core::MessageFunc, QZ_MessageFunc> &&
                  std::is_same_v<core::ProgressFunc, QZ_ProgressFunc>,
              "the callback slots hold the exported callback types");

// The message of a failed allocation, as every export reports it.
inline void reportNoMemory() noexcept {
    try {
        core::message("Failed to allocate memory\r\n");
    } catch (...) {
    }
}

// The exported code of an internal status: a cancelled run reports so and
// gives QZ_ERR_UNKNOWN; every other status is its own code.
inline int exportedStatus(int status) {
    if (status != core::code(core::Status::cancelled)) return status;
    core::message("Cancelled\r\n");
    return QZ_ERR_UNKNOWN;
}

// Runs work, which returns an int status, and turns whatever it throws into
// a status; onFailure gives the result of an export whose result is not a
// status (a text pointer, a flag).
template <class Work>
auto guarded(Work&& work) noexcept -> decltype(work()) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        reportNoMemory();
        return static_cast<decltype(work())>(QZ_ERR_NO_MEMORY);
    } catch (const std::exception& e) {
        // Such as a worker thread that could not be started.
        try {
            core::messagef("Unexpected failure: %s\r\n", e.what());
        } catch (...) {
        }
        return static_cast<decltype(work())>(QZ_ERR_UNKNOWN);
    } catch (...) {
        return static_cast<decltype(work())>(QZ_ERR_UNKNOWN);
    }
}

// The same for an export whose result is a value: fallback on any failure.
template <class Work, class Value>
auto guardedValue(Work&& work, Value fallback) noexcept -> decltype(work()) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        reportNoMemory();
    } catch (...) {
    }
    return fallback;
}

}  // namespace quillet::api
