// The library's internal status type and its value-or-status result. The
// numbers are those of the exported status codes (the api floor ties the two
// together at compile time), so a status crosses the interface unchanged.
// Functions of the library return a Status or a Result; std::bad_alloc means
// a failed allocation and nothing else.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quillet::core {

enum class Status : int {
    ok = 0,
    unknown = 1,
    noFile = 2,
    noInput = 3,
    noMemory = 4,
    inputType = 5,
    createArchive = 6,
    openArchive = 7,
    archiveHeader = 8,
    archiveVersion = 9,
    fileBase = 10,
    installDir = 11,
    viewerMissing = 12,
    viewerStart = 13,
    samplingRange = 14,
    askResolution = 15,
    openLas = 16,
    // The caller asked the run to stop; it stopped without writing its output.
    cancelled = 17,
    undefined = 9999,
};

constexpr int code(Status status) { return static_cast<int>(status); }

// A status other than ok, and a problem text that says what was found (for
// example "grid descriptor ends early"); the text may be empty.
struct Failure {
    Status status = Status::unknown;
    std::string problem;
};

// The outcome of a step without a value: ok, or a failure.
class Outcome {
public:
    Outcome() = default;
    Outcome(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: a failure is an outcome
    static Outcome fail(Status status, std::string problem = {}) {
        return Failure{status, std::move(problem)};
    }

    bool ok() const { return failure_.status == Status::ok; }
    explicit operator bool() const { return ok(); }
    Status status() const { return failure_.status; }
    const std::string& problem() const { return failure_.problem; }
    const Failure& failure() const { return failure_; }

private:
    Failure failure_{Status::ok, {}};
};

// A value, or the failure that stands in for it.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}              // NOLINT: a value is a result
    Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT
    static Result fail(Status status, std::string problem = {}) {
        return Failure{status, std::move(problem)};
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    Status status() const { return ok() ? Status::ok : failure_.status; }
    const std::string& problem() const { return failure_.problem; }
    const Failure& failure() const { return failure_; }
    Outcome outcome() const { return ok() ? Outcome() : Outcome(failure_); }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }

private:
    std::optional<T> value_;
    Failure failure_;
};

}  // namespace quillet::core
