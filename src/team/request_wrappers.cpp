/*
 * Wraps a request sender with bearer tokens, fixed headers or a record of the first status. Each
 * wrapper passes the call to its base_ sender and returns that sender's reply, so wrappers can be
 * stacked in a chain that ends in a sender such as DefaultSender.
 */
#include "team/request_wrappers.hpp"

#include <cctype>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "oauth/resource_discovery.hpp"

namespace corvd::team {

namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// The first letter and each letter after a hyphen go upper case, the rest lower: "x-api-KEY"
// becomes "X-Api-Key".
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::shared_ptr<mcp::RequestSender> DefaultSender() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same
  // sender.
  static const std::shared_ptr<mcp::RequestSender> sender = mcp::NewHTTPSender();
  return sender;
}

base::Result<mcp::HttpReply> OAuthTransport::RoundTrip(const base::Context& ctx, const http::ClientRequest& req) {
  auto send = [&]() -> base::Result<mcp::HttpReply> {
    // The token is fetched inside the lambda, so the second send can pick up the one that the
    // step-up obtained.
    auto token = provider_->Token();
    if (!token) return base::WrapFail("oauth: get token", token.error());
    http::ClientRequest copy = req;
    copy.headers.Set("Authorization", "Bearer " + token->AccessToken);
    return base_->RoundTrip(ctx, copy);
  };
  auto reply = send();
  if (!reply || reply->status != 403) return reply;
  // A server that wants more scopes for this request says so in its challenge: one step-up
  // sign-in, then this request once more, whatever it answers then.
  auto challenge = oauth::ParseBearerChallenge(reply->headers.Values("WWW-Authenticate"));
  if (!challenge.present || challenge.error != "insufficient_scope") return reply;
  // The scope text is split into separate scopes. If the sign-in fails, the caller gets the
  // original 403, not the sign-in error.
  if (auto st = provider_->StepUp(ctx, base::Fields(challenge.scope)); !st) {
    base::log::Printf("oauth: step-up for {}: {}", req.url, st.error().Message());
    return reply;
  }
  return send();
}

base::Result<mcp::HttpReply> HeaderInjector::RoundTrip(const base::Context& ctx, const http::ClientRequest& req) {
  http::ClientRequest copy = req;
  // Names that differ only in case end up as one header, and the last in map order wins: "x-a"
  // sorts after "X-A".
  for (const auto& [name, value] : headers_) copy.headers.Set(CanonicalHeaderKey(name), value);
  return base_->RoundTrip(ctx, copy);
}

base::Result<mcp::HttpReply> FirstStatusRecorder::RoundTrip(const base::Context& ctx, const http::ClientRequest& req) {
  auto reply = base_->RoundTrip(ctx, req);
  if (reply) {
    // The lock is taken after the exchange, so slow requests do not block each other. A transport
    // failure leaves first_ at 0.
    std::lock_guard lk(mu_);
    if (first_ == 0) first_ = reply->status;
  }
  return reply;
}

int FirstStatusRecorder::FirstStatus() const {
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace corvd::team
