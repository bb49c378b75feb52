/*
 * Splits a JWT at its dots, decodes the middle part into a JSON object and reads single claims
 * from it. DecodeJWTClaims reports what is malformed, while the two readers turn a missing or
 * mistyped claim into an empty string or 0.
 */
#include "team/jwt_claims.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace corvd::team {

base::Result<boost::json::object> DecodeJWTClaims(std::string_view jwt) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    // Empty parts count: "a..c" has three and "a.b" two. After a final dot start equals the
    // length, which substr still accepts.
    size_t dot = jwt.find('.', start);
    parts.push_back(jwt.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return base::Fail(fmt::format("invalid JWT: expected 3 parts, got {}", parts.size()));
  std::string_view payload = parts[1];
  // Tokens carry no padding; a padded payload is malformed.
  if (auto pad = payload.find('='); pad != std::string_view::npos)
    return base::Fail(fmt::format("invalid JWT payload encoding: illegal base64 data at input byte {}", pad));
  auto bytes = base::Base64URLDecode(payload);
  if (!bytes) return base::WrapFail("invalid JWT payload encoding", bytes.error());
  auto v = base::json::Parse(*bytes);
  if (!v) return base::WrapFail("invalid JWT payload JSON", v.error());
  if (!v->is_object()) return base::Fail("invalid JWT payload JSON: not a JSON object");
  return std::move(v->get_object());
}

std::string ClaimText(const boost::json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

int64_t ClaimInteger(const boost::json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return 0;
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  // Values above the signed range are clamped: 18446744073709551615 becomes 9223372036854775807.
  if (v.is_uint64())
    return static_cast<int64_t>(std::min<uint64_t>(v.get_uint64(), std::numeric_limits<int64_t>::max()));
  if (v.is_double()) {
    double d = std::trunc(v.get_double());
    // The bounds lie just inside the int64_t range of about 9.22e18, because casting a double
    // beyond it is undefined. So -2.9 gives -2, and 1e19 gives 0 rather than a clamped value.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace corvd::team
