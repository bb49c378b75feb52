/*
 * Obtains a certificate for one DNS name from an ACME authority through signed JSON requests. Post
 * is the core: it spends a nonce, signs with the account key and keeps the nonce of the reply for
 * the next request. ObtainCertificate registers an account if there is no account URL yet, creates
 * the order, takes its authorizations through Authorize, finalizes and downloads the chain, with
 * PollUntil waiting for the authority in between. The directory, saved nonce and account URL are
 * shared by these calls without a lock, so one client must not be used from several threads at
 * once.
 */
#include "acme/client.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <thread>

#include "acme/x509.hpp"
#include "base/encoding.hpp"

namespace corvd::acme {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxJsonBytes = 1 << 20;

// Size is checked before parsing and nesting stops at 32 levels, which bounds the memory and stack
// a reply can cost. Valid JSON of another kind, such as an array, fails too, so callers can use
// the object directly.
base::Result<json::object> ParseObject(std::string_view body) {
  if (body.size() > kMaxJsonBytes) return base::Fail("response too large");
  json::parse_options po;
  po.max_depth = 32;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec, {}, po);
  if (ec || !v.is_object()) return base::Fail("response is not a JSON object");
  return v.as_object();
}

// An absent key and a value that is not a string both give an empty string; callers test for
// emptiness to catch either.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// "status type: detail" of an error reply (a problem document when the server sent one).
std::string Problem(int status, std::string_view body) {
  auto o = ParseObject(body);
  if (o) {
    std::string type = Str(*o, "type"), detail = Str(*o, "detail");
    if (!type.empty() || !detail.empty()) return fmt::format("{} {}: {}", status, type, detail);
  }
  // A body that is not a JSON object, or has neither member, is quoted raw, cut to 200 bytes so
  // that an HTML error page does not flood the message.
  return fmt::format("{} {}", status, body.substr(0, 200));
}

// A body that does not parse counts as some other error, so Post hands it back instead of
// retrying.
bool IsBadNonce(std::string_view body) {
  auto o = ParseObject(body);
  return o && Str(*o, "type") == "urn:ietf:params:acme:error:badNonce";
}

// The wait a reply asks for (Retry-After seconds), kept between 1 and 10 seconds.
std::chrono::milliseconds RetryAfter(const http::Headers& h) {
  std::string v(h.Get("Retry-After"));
  int s = 1;
  // "120" gives 10 s and "0" gives 1 s. The header's date form makes stoi throw, as does a number
  // too large for int, and s then keeps its default of 1.
  try {
    if (!v.empty()) s = std::stoi(v);
  } catch (...) {
  }
  return std::chrono::seconds(std::clamp(s, 1, 10));
}

// Fails with the context's error when ctx ends during the wait, so a cancelled caller does not sit
// out the full delay.
base::Status Sleep(const base::Context& ctx, std::chrono::milliseconds d) {
  if (ctx.WaitFor(d)) return std::unexpected(*ctx.Err());
  return {};
}

}  // namespace

// http_ is built from the member config_, since the parameter has been moved from by then. This
// relies on config_ being declared before http_ in the class.
Client::Client(ClientConfig config, EcKey accountKey)
    : config_(std::move(config)), key_(std::move(accountKey)), http_(config_.http) {}
Client::~Client() = default;

base::Status Client::LoadDirectory(const base::Context& ctx) {
  if (haveDir_) return {};
  auto resp = http_.Do(ctx, {.method = "GET", .url = config_.directoryURL});
  if (!resp) return base::WrapFail("acme: directory", resp.error());
  if (resp->status != 200) return base::Failf("acme: directory: {}", Problem(resp->status, resp->body));
  auto o = ParseObject(resp->body);
  if (!o) return base::WrapFail("acme: directory", o.error());
  dir_ = {Str(*o, "newNonce"), Str(*o, "newAccount"), Str(*o, "newOrder")};
  if (dir_.newNonce.empty() || dir_.newAccount.empty() || dir_.newOrder.empty())
    return base::Fail("acme: directory: newNonce, newAccount or newOrder missing");
  // Set once all three URLs are present, so a failed load is tried again on the next call rather
  // than remembered.
  haveDir_ = true;
  return {};
}

base::Result<std::string> Client::Nonce(const base::Context& ctx) {
  // A nonce is good for one request, so the saved one is moved out and nonce_ left empty. Without
  // a saved one, a HEAD request fetches it; what counts there is the header, not the status.
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  auto resp = http_.Do(ctx, {.method = "HEAD", .url = dir_.newNonce});
  if (!resp) return base::WrapFail("acme: new nonce", resp.error());
  std::string n(resp->headers.Get("Replay-Nonce"));
  if (n.empty()) return base::Failf("acme: new nonce: no Replay-Nonce (status {})", resp->status);
  return n;
}

base::Result<Client::Reply> Client::Post(const base::Context& ctx, const std::string& url, const std::string& payload,
                                         bool useJwk, const std::string& accept) {
  // Each round builds and signs the message anew, because the nonce is part of the signed header.
  // With attempt running from 0 to 5, a request is sent at most six times.
  for (int attempt = 0;; ++attempt) {
    auto nonce = Nonce(ctx);
    if (!nonce) return std::unexpected(nonce.error());
    json::object prot;
    prot["alg"] = "ES256";
    // The authority knows an account by its URL (kid) once it exists; the request that creates it
    // has to carry the whole public key instead. Calls without useJwk therefore need Register to
    // have set kid_.
    if (useJwk)
      prot["jwk"] = json::parse(key_.PublicJwk());
    else
      prot["kid"] = kid_;
    prot["nonce"] = *nonce;
    prot["url"] = url;
    std::string protected64 = base::Base64URLEncode(json::serialize(prot));
    std::string payload64 = base::Base64URLEncode(payload);
    // The signature covers the two encoded texts joined by a dot, so the same strings must go into
    // the body unchanged.
    auto sig = key_.SignES256(fmt::format("{}.{}", protected64, payload64));
    if (!sig) return std::unexpected(sig.error());
    json::object jws{{"protected", protected64}, {"payload", payload64}, {"signature", base::Base64URLEncode(*sig)}};
    http::ClientRequest req{.method = "POST", .url = url, .body = json::serialize(jws)};
    req.headers.Set("Content-Type", "application/jose+json");
    if (!accept.empty()) req.headers.Set("Accept", accept);
    auto resp = http_.Do(ctx, req);
    if (!resp) return base::WrapFail("acme: post " + url, resp.error());
    // Saved before the status is looked at, since error replies carry a nonce too: a retry after
    // badNonce uses the one that came with the refusal. If the header is absent, nonce_ becomes
    // empty and the next Nonce call fetches one.
    nonce_ = std::string(resp->headers.Get("Replay-Nonce"));
    if (resp->status == 400 && IsBadNonce(resp->body) && attempt < 5) continue;
    return Reply{resp->status, std::move(resp->headers), std::move(resp->body)};
  }
}

base::Status Client::Register(const base::Context& ctx) {
  if (auto st = LoadDirectory(ctx); !st) return st;
  auto r = Post(ctx, dir_.newAccount, R"({"termsOfServiceAgreed":true})", true);
  if (!r) return base::WrapFail("acme: new account", r.error());
  // 201 means the account was created, 200 that one already existed for this key; both name it in
  // Location.
  if (r->status != 200 && r->status != 201) return base::Failf("acme: new account: {}", Problem(r->status, r->body));
  kid_ = std::string(r->headers.Get("Location"));
  if (kid_.empty()) return base::Fail("acme: new account: no Location");
  return {};
}

base::Result<Client::Reply> Client::PollUntil(const base::Context& ctx, const std::string& url,
                                              const std::vector<std::string>& done, std::string_view what) {
  auto deadline = std::chrono::steady_clock::now() + config_.pollLimit;
  for (;;) {
    auto r = Post(ctx, url, "");
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return base::Failf("acme: {}: {}", what, Problem(r->status, r->body));
    auto o = ParseObject(r->body);
    if (!o) return base::Failf("acme: {}: {}", what, o.error().Message());
    std::string status = Str(*o, "status");
    // Tested before "invalid" and before the deadline, so a finished object is returned even if it
    // finished late. The caller gets the whole reply and parses the body again for other members.
    if (std::find(done.begin(), done.end(), status) != done.end()) return r;
    if (status == "invalid") {
      std::string detail;
      // An authorization's failure sits in its challenges; an order's in its "error".
      if (auto* err = o->if_contains("error"); err && err->is_object()) detail = Str(err->as_object(), "detail");
      if (auto* chs = o->if_contains("challenges"); chs && chs->is_array())
        for (const auto& c : chs->as_array())
          if (c.is_object())
            if (auto* err = c.as_object().if_contains("error"); err && err->is_object())
              detail = Str(err->as_object(), "detail");
      return base::Failf("acme: {} is invalid: {}", what, detail.empty() ? "no detail given" : detail);
    }
    // Checked after a reply, so there is at least one poll, and the total can pass pollLimit by a
    // last wait of up to 10 s plus the request.
    if (std::chrono::steady_clock::now() > deadline)
      return base::Failf("acme: {}: still {} after {}s", what, status, config_.pollLimit.count());
    if (auto st = Sleep(ctx, RetryAfter(r->headers)); !st) return std::unexpected(st.error());
  }
}

base::Status Client::Authorize(const base::Context& ctx, const std::string& authzURL, ChallengeSolver& solver) {
  auto r = Post(ctx, authzURL, "");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return base::Failf("acme: authorization: {}", Problem(r->status, r->body));
  auto o = ParseObject(r->body);
  if (!o) return base::WrapFail("acme: authorization", o.error());
  std::string status = Str(*o, "status");
  // The authority may reuse an earlier validation, in which case there is no challenge to answer.
  if (status == "valid") return {};
  if (status != "pending") return base::Failf("acme: authorization is {}", status);
  std::string domain;
  if (auto* id = o->if_contains("identifier"); id && id->is_object()) domain = Str(id->as_object(), "value");
  const json::object* chosen = nullptr;
  std::string type;
  auto* chs = o->if_contains("challenges");
  // The solver's order decides, not the authority's: with Types() giving a then b and the reply
  // listing b then a, a is chosen. chosen points into o, which must stay alive until token and url
  // are copied out.
  for (const auto& want : solver.Types()) {
    if (!chs || !chs->is_array()) break;
    for (const auto& c : chs->as_array()) {
      if (c.is_object() && Str(c.as_object(), "type") == want) {
        chosen = &c.as_object();
        type = want;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return base::Failf("acme: authorization for {}: no challenge type we can answer", domain);
  std::string token = Str(*chosen, "token"), url = Str(*chosen, "url");
  // The token becomes a file name and a URL path: only the base64url alphabet is accepted.
  if (token.empty() ||
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
    return base::Fail("acme: challenge token is not base64url");
  std::string keyAuth = token + "." + key_.Thumbprint();
  // The answer must be in place before the POST below, because the authority may check it as soon
  // as that arrives. If Present fails, CleanUp is not called.
  if (auto st = solver.Present(type, domain, token, keyAuth); !st)
    return base::WrapFail("acme: present " + type, st.error());
  // The empty object "{}" asks the authority to start validating; an empty payload would just read
  // the challenge.
  auto accepted = Post(ctx, url, "{}");
  // Failures are collected here instead of returned at once, so that CleanUp runs on every outcome
  // after a successful Present.
  base::Status result;
  if (!accepted)
    result = std::unexpected(accepted.error());
  else if (accepted->status != 200)
    result = base::Failf("acme: challenge: {}", Problem(accepted->status, accepted->body));
  else if (auto done = PollUntil(ctx, authzURL, {"valid"}, "authorization for " + domain); !done)
    result = std::unexpected(done.error());
  solver.CleanUp(type, domain, token);
  return result;
}

base::Result<std::string> Client::ObtainCertificate(const base::Context& ctx, const std::string& domain,
                                                    const EcKey& certKey, ChallengeSolver& solver) {
  // Register also loads the directory, which newOrder below depends on.
  if (kid_.empty())
    if (auto st = Register(ctx); !st) return std::unexpected(st.error());
  json::object order{{"identifiers", json::array{json::object{{"type", "dns"}, {"value", domain}}}}};
  auto created = Post(ctx, dir_.newOrder, json::serialize(order));
  if (!created) return base::WrapFail("acme: new order", created.error());
  if (created->status != 201) return base::Failf("acme: new order: {}", Problem(created->status, created->body));
  std::string orderURL(created->headers.Get("Location"));
  auto o = ParseObject(created->body);
  if (!o || orderURL.empty()) return base::Fail("acme: new order: no order in the reply");
  if (auto* authz = o->if_contains("authorizations"); authz && authz->is_array()) {
    for (const auto& a : authz->as_array())
      if (a.is_string())
        if (auto st = Authorize(ctx, std::string(a.as_string()), solver); !st) return std::unexpected(st.error());
  }
  auto ready = PollUntil(ctx, orderURL, {"ready", "valid"}, "order");
  if (!ready) return std::unexpected(ready.error());
  auto ro = ParseObject(ready->body);
  if (!ro) return base::WrapFail("acme: order", ro.error());
  // An order that is already "valid" has its certificate and skips finalization. Otherwise the
  // request is sent and the order polled again, and ro is replaced because the certificate URL
  // appears once the order is valid.
  if (Str(*ro, "status") == "ready") {
    auto csr = MakeCsr(certKey, domain);
    if (!csr) return std::unexpected(csr.error());
    json::object fin{{"csr", base::Base64URLEncode(*csr)}};
    auto f = Post(ctx, Str(*ro, "finalize"), json::serialize(fin));
    if (!f) return base::WrapFail("acme: finalize", f.error());
    if (f->status != 200) return base::Failf("acme: finalize: {}", Problem(f->status, f->body));
    ready = PollUntil(ctx, orderURL, {"valid"}, "order");
    if (!ready) return std::unexpected(ready.error());
    ro = ParseObject(ready->body);
    if (!ro) return base::WrapFail("acme: order", ro.error());
  }
  std::string certURL = Str(*ro, "certificate");
  if (certURL.empty()) return base::Fail("acme: order is valid without a certificate URL");
  auto cert = Post(ctx, certURL, "", false, "application/pem-certificate-chain");
  if (!cert) return base::WrapFail("acme: download certificate", cert.error());
  if (cert->status != 200) return base::Failf("acme: download certificate: {}", Problem(cert->status, cert->body));
  // Catches a 200 reply with some other content before the caller stores it as a certificate.
  if (cert->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return base::Fail("acme: download certificate: not a PEM chain");
  return cert->body;
}

}  // namespace corvd::acme
