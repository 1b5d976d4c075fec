// The one place where the library catches: every export runs its work inside
// guarded(), so nothing is thrown across the interface. Running out of memory
// becomes QZ_ERR_NO_MEMORY with the table's text as a message; anything else
// QZ_ERR_UNKNOWN, with the failure's text where it has one.
#pragma once

#include <exception>
#include <new>

#include "api/exports.h"
#include "api/report.h"

namespace quillet::api {

template <class Work>
int guarded(Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        try {
            report::message("Failed to allocate memory\r\n");
        } catch (...) {
        }
        return QZ_ERR_NO_MEMORY;
    } catch (const std::exception& e) {
        // Such as a worker thread that could not be started.
        try {
            report::messagef("Unexpected failure: %s\r\n", e.what());
        } catch (...) {
        }
        return QZ_ERR_UNKNOWN;
    } catch (...) {
        return QZ_ERR_UNKNOWN;
    }
}

}  // namespace quillet::api
