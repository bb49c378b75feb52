#pragma once
// The gate approval token: an ES256 JSON Web Token, stored with the audit row of every call a
// person approved, that binds the tool and its arguments (as a canonical hash) to the way the
// person approved.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::identity {

class CGPKeyStore;

// How long an approval token is valid: 365 days.
inline constexpr int64_t kApprovalTokenLifetimeSeconds = 31536000;

// The signed token; empty (and no error) without a key store.
base::Result<std::string> BuildGateApprovalToken(const CGPKeyStore* keys, std::string_view toolName,
                                                 std::string_view argumentsJSON, std::string_view approvalMethod);

// "sha256:" and the hex SHA-256 of tool name, "|" and the canonical arguments: for one JSON
// object, the compact array [{"K":name,"V":value},...] in byte order of the names, values
// with sorted members; any other text (empty, not an object, invalid) as it is.
std::string canonicalToolCallHash(std::string_view toolName, std::string_view argumentsJSON);

// The canonical text of the arguments that canonicalToolCallHash hashes.
std::string canonicalArguments(std::string_view argumentsJSON);

}  // namespace corvd::identity
