#pragma once
// Small pieces the sign-in server's handlers share.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/url.hpp"

namespace corvd::guard {

// Bodies of the sign-in server's routes are read to this many bytes.
inline constexpr std::size_t kOAuthBodyLimit = 1 << 20;

// Now plus seconds as UTC text, whole seconds: 2006-01-02T15:04:05Z.
std::string UTCAfter(int64_t seconds);
// The URI with the parameters added to its query.
std::string WithQuery(std::string_view uri, const http::QueryValues& add);
// The body (at most 1 MiB) as JSON; nullopt when it cannot be read or parsed.
std::optional<boost::json::value> ReadJSONBody(http::Request& r);
// The query string's parameters, then the form-encoded body's (at most 1 MiB).
std::optional<http::QueryValues> ReadForm(http::Request& r);
// "Content-Type: application/json", the status, the JSON and a line feed.
void WriteJSONReply(http::ResponseWriter& w, int status, const boost::json::value& v);
// Operator API errors: plain text holding {"error": message} and a line feed.
void WriteTextError(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace corvd::guard
