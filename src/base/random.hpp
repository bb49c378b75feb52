#pragma once
// Cryptographically strong random bytes (identifiers, keys, nonces).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvd::base {

// Fills out from the system's strong generator. A machine that cannot supply random
// bytes cannot run safely at all, so failure aborts the process.
void FillRandom(std::span<std::uint8_t> out);
// n random bytes.
std::string RandomBytes(std::size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);

}  // namespace corvd::base
