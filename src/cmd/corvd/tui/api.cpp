#include "cmd/corvd/tui/api.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace corvd::tui::api {

namespace {

const http::Client& Shared() {
  static const http::Client client(http::ClientOptions{.connectTimeout = std::chrono::milliseconds(5000),
                                                       .timeout = std::chrono::milliseconds(5000)});
  return client;
}

std::string URL(std::string_view path) {
  return std::string(kBaseURL) + std::string(path);
}

base::Status CheckStatus(const http::Response& r) {
  if (r.status < 200 || r.status > 299) return base::Failf("unexpected status {}", r.status);
  return base::Ok();
}

base::Status Send(const base::Context& ctx, std::string_view method, std::string_view path, const std::string* body) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = URL(path);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  auto r = Shared().Do(ctx, req);
  if (!r) return base::WrapFail("do", r.error());
  return CheckStatus(*r);
}

}  // namespace

std::string Segment(std::string_view s) {
  return http::PathEscape(s);
}

base::Result<boost::json::value> GetJSON(const base::Context& ctx, std::string_view path) {
  http::ClientRequest req;
  req.url = URL(path);
  auto r = Shared().Do(ctx, req);
  if (!r) return std::unexpected(r.error());
  if (auto st = CheckStatus(*r); !st) return std::unexpected(st.error());
  return base::json::Parse(r->body, {.maxBytes = r->body.size() + 1, .maxDepth = 64});
}

base::Status PutJSON(const base::Context& ctx, std::string_view path, const boost::json::value& body) {
  const std::string text = base::json::Marshal(body);
  return Send(ctx, "PUT", path, &text);
}

base::Status PostJSON(const base::Context& ctx, std::string_view path, const boost::json::value& body) {
  const std::string text = base::json::Marshal(body);
  return Send(ctx, "POST", path, &text);
}

base::Status DeleteResource(const base::Context& ctx, std::string_view path) {
  return Send(ctx, "DELETE", path, nullptr);
}

base::Result<std::string> GetRaw(const base::Context& ctx, std::string_view path) {
  http::ClientRequest req;
  req.url = URL(path);
  auto r = Shared().Do(ctx, req);
  if (!r) return std::unexpected(r.error());
  return std::move(r->body);
}

base::Status PostRaw(const base::Context& ctx, std::string_view path, const boost::json::value& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = URL(path);
  req.headers.Set("Content-Type", "application/json");
  req.body = base::json::Marshal(body);
  auto r = Shared().Do(ctx, req);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace corvd::tui::api
