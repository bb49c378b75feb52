/*
 * Wraps the daemon client for the terminal UI. Writes go through one helper that sends and checks
 * the status, JSON reads check the status and then parse, and the raw pair skips the check so that
 * callers decide what a reply means. Each call takes the caller's context and blocks until the
 * reply or a failure.
 */
#include "cmd/corvd/tui/api.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/tui/decode.hpp"
#include "http/url.hpp"

namespace corvd::tui::api {

namespace {

// Built on first use and kept for the life of the process; C++ makes this initialisation safe when
// several command threads arrive together.
const cmd::DaemonClient& Shared() {
  static const cmd::DaemonClient client{.timeout = std::chrono::milliseconds(5000)};
  return client;
}

base::Status CheckStatus(const http::Response& r) {
  if (r.status < 200 || r.status > 299) return base::Failf("unexpected status {}", r.status);
  return base::Ok();
}

// A transport failure gets the prefix "do", while a bad status keeps its own text, so the two can
// be told apart in a message.
base::Status Send(const base::Context& ctx, const std::string& method, std::string_view path, const std::string& body) {
  auto r = Shared().Send(ctx, method, std::string(path), body);
  if (!r) return base::WrapFail("do", r.error());
  return CheckStatus(*r);
}

}  // namespace

std::string Segment(std::string_view s) {
  return http::PathEscape(s);
}

base::Result<boost::json::value> GetJSON(const base::Context& ctx, std::string_view path) {
  auto r = Shared().Send(ctx, "GET", std::string(path), "");
  if (!r) return std::unexpected(r.error());
  if (auto st = CheckStatus(*r); !st) return std::unexpected(st.error());
  // The byte limit is one more than the body's own size, so size never rejects a reply; the
  // nesting limit of 64 still does.
  return base::json::Parse(r->body, {.maxBytes = r->body.size() + 1, .maxDepth = 64});
}

base::Status PutJSON(const base::Context& ctx, std::string_view path, const boost::json::value& body) {
  return Send(ctx, "PUT", path, base::json::Marshal(body));
}

base::Status PostJSON(const base::Context& ctx, std::string_view path, const boost::json::value& body) {
  return Send(ctx, "POST", path, base::json::Marshal(body));
}

base::Status DeleteResource(const base::Context& ctx, std::string_view path) {
  return Send(ctx, "DELETE", path, "");
}

base::Result<std::string> GetRaw(const base::Context& ctx, std::string_view path) {
  auto r = Shared().Send(ctx, "GET", std::string(path), "");
  if (!r) return std::unexpected(r.error());
  return std::move(r->body);
}

base::Status PostRaw(const base::Context& ctx, std::string_view path, const boost::json::value& body) {
  auto r = Shared().Send(ctx, "POST", std::string(path), base::json::Marshal(body));
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Entries lacking an id or a name are skipped, so a lookup never yields an empty name. If an id
// appears twice, the later name stays.
std::map<std::string, std::string> ServerNames(const base::Context& ctx) {
  std::map<std::string, std::string> names;
  auto v = GetJSON(ctx, "/api/servers");
  if (!v || !v->is_array()) return names;
  for (const auto& s : v->get_array()) {
    std::string id = Str(s, "id");
    std::string name = Str(s, "name");
    if (!id.empty() && !name.empty()) names[id] = name;
  }
  return names;
}

std::string NameOr(const std::map<std::string, std::string>& names, const std::string& id) {
  auto it = names.find(id);
  return it != names.end() && !it->second.empty() ? it->second : id;
}

}  // namespace corvd::tui::api
