#pragma once
// RE2 as this package compiles its fixed expressions. Included by the package's own sources only.
#include <re2/re2.h>

#include <cstdint>

namespace corvd::scanner::detail {

// Each byte is one character (Latin-1): invalid UTF-8 in outside text still counts for classes
// such as [^:] and ".", and (?i) folds the ASCII letters only. Errors are not logged; a fixed
// expression that fails to compile is a fault of the source.
re2::RE2::Options ByteOptions(int64_t maxMem = 8 << 20);

// A fixed expression, compiled once and kept for the program's life (read from any thread).
const re2::RE2& Compile(const char* expr);

}  // namespace corvd::scanner::detail
