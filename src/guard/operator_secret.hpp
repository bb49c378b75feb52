#pragma once
// The operator API's secret: a bearer token in guard-operator.secret (0600) in the data folder,
// made at the guard's first start. Same-user loopback alone is not enough: a forwarder running
// as the guard's user (ssh -R, socat, a TLS terminator) makes any remote caller look local,
// but it does not add this header.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/request.hpp"

namespace corvd::guard {

inline constexpr std::string_view kOperatorSecretFile = "guard-operator.secret";

// The secret in dataDir, made (32 random bytes, URL-safe base64) when the file does not exist.
base::Result<std::string> LoadOrCreateOperatorSecret(const std::string& dataDir);
// The secret in dataDir without making one; an error when there is none.
base::Result<std::string> ReadOperatorSecret(const std::string& dataDir);
// Whether the request's "Authorization" is "Bearer <secret>" (compared in constant time).
bool CarriesOperatorSecret(const http::Request& req, std::string_view secret);

}  // namespace corvd::guard
