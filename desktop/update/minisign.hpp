#pragma once
// Minisign signatures (Ed25519; "Ed" signs the bytes, "ED" their BLAKE2b-512 digest) over an update
// package, with the key and the signature given as base64 of their files' text.
#include <string_view>

#include "base/error.hpp"

namespace corvd::desktop::update {

// Ok when signatureB64 is a valid signature of data by the key in pubkeyB64. Failure texts:
// the base64 decoder's message, "Invalid encoding in minisign data", "Unexpected signature
// algorithm", "The signature was created with a different key than the one provided",
// "The signature verification failed".
base::Status VerifyMinisign(std::string_view data, std::string_view signatureB64, std::string_view pubkeyB64);

}  // namespace corvd::desktop::update
