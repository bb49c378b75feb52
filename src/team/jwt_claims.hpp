#pragma once
// The claims of a JWT read without checking its signature: display data and the local role
// test only. Whoever must trust a token has the team service verify it, or verifies it itself.
#include <boost/json/object.hpp>
#include <string_view>

#include "base/error.hpp"

namespace corvd::team {

// The payload of a three-part JWT as a JSON object. Errors: "invalid JWT: expected 3 parts,
// got N", "invalid JWT payload encoding: …" (URL-safe base64 without padding only),
// "invalid JWT payload JSON: …".
base::Result<boost::json::object> DecodeJWTClaims(std::string_view jwt);

// A claim that is a JSON string; "" otherwise.
std::string ClaimText(const boost::json::object& claims, std::string_view name);
// A claim that is a JSON number, truncated to an integer; 0 otherwise.
int64_t ClaimInteger(const boost::json::object& claims, std::string_view name);

}  // namespace corvd::team
