// The block coding that the compression pipelines write on the calling
// thread: the run-length coding of the QZ_ exports unless a call of the C
// interface asks for another one for its duration.
#pragma once

#include "format/names.h"

namespace quillet::api {

inline thread_local format::BlockCoding tCompressionCoding = format::BlockCoding::runLength;

inline format::BlockCoding compressionCoding() { return tCompressionCoding; }

// Sets the coding of the compressions on this thread while alive.
class CodingScope {
public:
    explicit CodingScope(format::BlockCoding coding) : saved_(tCompressionCoding) {
        tCompressionCoding = coding;
    }
    ~CodingScope() { tCompressionCoding = saved_; }
    CodingScope(const CodingScope&) = delete;
    CodingScope& operator=(const CodingScope&) = delete;

private:
    format::BlockCoding saved_;
};

}  // namespace quillet::api
