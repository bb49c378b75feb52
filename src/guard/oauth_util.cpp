/*
 * Shared body reading and reply writing for the sign-in server's handlers; the readers return
 * nullopt on failure without answering, so the caller must send the error.
 */
#include "guard/oauth_util.hpp"

#include "base/json.hpp"

namespace corvd::guard {

std::optional<boost::json::value> ReadJSONBody(http::Request& r) {
  if (!r.LoadBody(kOAuthBodyLimit)) return std::nullopt;
  // The depth cap rejects deeply nested JSON that is still within the byte limit.
  auto v = base::json::Parse(r.Body(), {.maxBytes = kOAuthBodyLimit, .maxDepth = 64});
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<http::QueryValues> ReadForm(http::Request& r) {
  if (!r.LoadBody(kOAuthBodyLimit)) return std::nullopt;
  http::QueryValues out = r.Query();
  const auto body = http::QueryValues::Parse(r.Body());
  // With a=1 in the query and a=2 in the body, both are added, the query's first.
  for (const auto& [k, v] : body.Pairs()) out.Add(k, v);
  return out;
}

void WriteJSONReply(http::ResponseWriter& w, int status, const boost::json::value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::MarshalLine(v));
}

void WriteTextError(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type for JSON labelled as plain text.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(base::json::MarshalLine(boost::json::object{{"error", message}}));
}

}  // namespace corvd::guard
