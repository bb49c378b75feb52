/*
 * Takes an agent's LLM request on a loopback port, puts the matching provider's key on it, streams
 * the answer back and stores the exchange. Start installs the accept hook and the server; a
 * request then goes from ServeHTTP, which picks the provider, checks the path and reads the key,
 * to Forward, which relays, and on to Record, which redacts and queues the insert. Inserts run in
 * records_ apart from the request, so a failing one is logged and does not alter the answer.
 * SetExecSession has to come before serving, since handlers read execSession_ without a lock.
 */
#include "llmproxy/proxy.hpp"

#include <unistd.h>

#include <thread>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "http/client.hpp"
#include "http/reply.hpp"
#include "http/server.hpp"
#include "llmproxy/records.hpp"
#include "platform/socket_peer.hpp"
#include "secrets/crypto.hpp"

namespace corvd::llmproxy {

namespace {

constexpr auto kInsertTimeout = std::chrono::seconds(5);
// Bodies are held whole for the record; the bound only keeps a runaway request from
// exhausting memory.
constexpr std::size_t kMaxRequestBody = std::size_t{1} << 30;

// These headers concern a single connection, so they are dropped in both directions, from the
// request and from the answer.
bool IsHopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"})
    if (http::EqualFold(name, h)) return true;
  return false;
}

// Headers sent upstream: the agent's, less hop-by-hop ones and those the transport sets.
// Accept-Encoding is dropped so the answer comes back plain and its record stays readable.
http::Headers UpstreamHeaders(const http::Request& r) {
  http::Headers out;
  for (const auto& [k, v] : r.headers) {
    if (IsHopByHop(k)) continue;
    // The goto leaves the inner loop and skips the Add; a continue there would only move on to the
    // next name.
    for (std::string_view skip : {"Host", "Content-Length", "X-Forwarded-For", "Accept-Encoding", "Expect"})
      if (http::EqualFold(k, skip)) goto next;
    out.Add(k, v);
  next:;
  }
  // The agent's own X-Forwarded-For was dropped above, so the value sent is the peer's address and
  // not the agent's claim.
  if (!r.peer.remoteIP.empty()) out.Set("X-Forwarded-For", r.peer.remoteIP);
  return out;
}

void Log(base::log::Level level, std::string_view msg,
         std::initializer_list<std::pair<const char*, std::string>> attrs) {
  base::log::Attrs a;
  for (const auto& [k, v] : attrs) a.emplace_back(k, boost::json::value(v));
  base::log::Record(level, msg, a);
}

}  // namespace

// With the prefix /openai, the paths /openai and /openai/v1 pass while /openaix fails. The last
// test looks at the path as sent, which is joined straight onto the origin, where anything but a
// slash could extend the host name.
bool StaysWithProvider(std::string_view path, const Provider& p) {
  const std::string prefix = p.PathPrefix();
  if (!path.starts_with(prefix)) return false;
  const std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/') return false;
  return p.UpstreamPath(path).starts_with('/');
}

bool SameUserLoopbackPeer(const http::PeerInfo& peer) {
  if (peer.transport != http::PeerInfo::Transport::Tcp || !platform::IsLoopbackIP(peer.remoteIP)) return false;
  // The owner comes from the system's entry for the peer's socket; when no entry is found, the
  // peer is refused.
  auto row = platform::TCPPeerSocket(peer.localIP, peer.localPort, peer.remoteIP, peer.remotePort);
  return row && row->uid == ::getuid();
}

LLMProxy::LLMProxy(db::DBTX* db, std::shared_ptr<VaultReader> vaultReader)
    : db_(db), vaultReader_(std::move(vaultReader)), providers_(DefaultProviders()) {
  http::ClientOptions o;
  o.maxBodyBytes = kMaxRequestBody;
  client_ = std::make_unique<http::Client>(o);
}

// The server goes first because its handlers add to records_; the inserts already under way then
// get up to five seconds.
LLMProxy::~LLMProxy() {
  if (server_) (void)server_->Shutdown(std::chrono::seconds(2));
  server_.reset();
  records_.Wait(std::chrono::seconds(5));
}

base::Result<std::unique_ptr<LLMProxy>> LLMProxy::New(db::DBTX* db, std::shared_ptr<VaultReader> vaultReader) {
  if (!db) return std::unexpected(base::Error("llmproxy: db must not be nil"));
  if (!vaultReader) return std::unexpected(base::Error("llmproxy: vaultReader must not be nil"));
  return std::unique_ptr<LLMProxy>(new LLMProxy(db, std::move(vaultReader)));
}

void LLMProxy::WaitRecords(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls until nothing runs or the limit passes; the caller is not told which of the two ended
  // the wait.
  while (records_.Running() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

base::Status LLMProxy::CheckVaultKeys(const base::Context& ctx) {
  // Stops at the first key that can be read, so other providers' keys may still be missing;
  // ServeHTTP answers 503 for those.
  for (const auto& p : providers_)
    if (vaultReader_->Get(ctx, p->APIKeyVaultName())) return base::Ok();
  return std::unexpected(base::Error("llmproxy: no LLM API key in the vault"));
}

base::Result<uint16_t> LLMProxy::Start() {
  http::ServerOptions o;
  o.maxBodyBytes = kMaxRequestBody;
  // Long model answers stream for minutes; only the header read is bounded.
  o.idleTimeout = std::chrono::hours(24);
  o.acceptHook = [](const http::PeerInfo& peer) -> std::optional<http::Response> {
    if (SameUserLoopbackPeer(peer)) return std::nullopt;
    http::Response r;
    r.status = 403;
    r.headers.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = "llmproxy: forbidden: connection from another user\n";
    return r;
  };
  auto server =
      std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); }, o);
  // Port 0 lets the system choose a free one. server_ is set only once listening works, so after a
  // failure the destructor finds no server to shut down.
  auto info = server->ListenTCP("127.0.0.1", 0);
  if (!info) return std::unexpected(base::Wrap("llmproxy: listen", info.error()));
  server_ = std::move(server);
  return info->port;
}

void LLMProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The proxy spends the user's API keys: a page in a browser must not reach it.
  if (r.headers.Has("Origin")) return http::WriteError(w, 403, "llmproxy: forbidden: cross-origin request");
  const Provider* provider = nullptr;
  for (const auto& p : providers_)
    if (r.path.starts_with(p->PathPrefix())) {
      provider = p.get();
      break;
    }
  if (!provider) return http::WriteError(w, 404, "llmproxy: no provider for path " + r.path);
  // The key goes only to the provider's own origin: a path that does not continue the prefix
  // with "/" could name another host ("/openai@127.0.0.1:9/") once joined to the origin.
  const std::string& sentPath = r.rawPath.empty() ? r.path : r.rawPath;
  // Both forms are tested because the decoded path picks the provider but the raw one is sent:
  // /open%61i/v1 selects OpenAI, yet its raw text lacks the prefix and gets 400.
  if (!StaysWithProvider(r.path, *provider) || !StaysWithProvider(sentPath, *provider))
    return http::WriteError(w, 400, "llmproxy: path does not stay with the provider: " + r.path);
  auto key = vaultReader_->Get(r.Context(), provider->APIKeyVaultName());
  if (!key) {
    Log(base::log::Level::Error, "llmproxy: vault key lookup failed",
        {{"provider", provider->APIKeyVaultName()}, {"err", key.error().Message()}});
    return http::WriteError(w, 503, "llmproxy: API key not available for " + provider->APIKeyVaultName());
  }
  Forward(w, r, *provider, *key);
}

void LLMProxy::Forward(http::ResponseWriter& w, http::Request& r, const Provider& p, const std::string& key) {
  // The raw path keeps the agent's escapes; the prefixes hold none.
  const std::string& sentPath = r.rawPath.empty() ? r.path : r.rawPath;
  const std::string upstreamPath = p.UpstreamPath(sentPath);
  if (auto st = r.LoadBody(kMaxRequestBody); !st)
    return http::WriteError(w, 500, "llmproxy: failed to read request body");
  const std::string& body = r.Body();
  std::string model = ExtractModel(body);
  std::string requestId = base::NewUUIDv4();
  std::string id = base::NewUUIDv4();

  http::ClientRequest up;
  up.method = r.method;
  up.headers = UpstreamHeaders(r);
  std::string query = r.rawQuery;
  // Comes after the agent's headers are copied, so the vault's key replaces one sent under the
  // same header. The query is a copy too, which leaves the key out of r.rawQuery.
  p.PlaceKey(up.headers, query, key);
  up.url = p.UpstreamBaseURL() + upstreamPath + (query.empty() ? "" : "?" + query);
  up.body = body;

  std::string captured;
  bool headSent = false;
  bool relayBroken = false;
  auto st = client_->Stream(
      r.Context(), up,
      [&](const http::Response& head) {
        for (const auto& [k, v] : head.headers)
          if (!IsHopByHop(k) && !http::EqualFold(k, "Content-Length")) w.Header().Add(k, v);
        w.WriteHeader(head.status);
        // Set before the flush: once the head has been written, a failure can no longer be turned
        // into a 502.
        headSent = true;
        if (!w.Flush()) relayBroken = true;
        return !relayBroken;
      },
      [&](std::string_view chunk) {
        captured.append(chunk);
        if (!w.Write(chunk) || !w.Flush()) relayBroken = true;
        return !relayBroken;
      });
  // There are three ways out: no head means a 502 and a record with an empty answer; a head
  // followed by a failure means no record; a whole answer is recorded whatever its status code.
  if (!headSent) {
    const std::string msg = st ? std::string("no answer") : st.error().Message();
    Log(base::log::Level::Error, "llmproxy: upstream error", {{"provider", p.PathPrefix()}, {"err", msg}});
    http::WriteError(w, 502, "llmproxy: upstream error: " + msg);
    Record(p, std::move(requestId), std::move(id), std::move(model), body, "", r.Context());
    return;
  }
  // An answer cut off half-way is not a call worth recording.
  if (!st || relayBroken) return;
  Record(p, std::move(requestId), std::move(id), std::move(model), body, captured, r.Context());
}

void LLMProxy::Record(const Provider& p, std::string requestId, std::string id, std::string model,
                      const std::string& request, const std::string& answer, const base::Context& ctx) {
  auto parsed = p.ParseToolUse(answer);
  // err is a status, so its false state is the failure. The blocks returned along with it are
  // still recorded.
  if (!parsed.err)
    Log(base::log::Level::Warn, "llmproxy: tool-use parse error",
        {{"provider", p.PathPrefix()}, {"err", parsed.err.error().Message()}});
  // Built from the answer before redaction, so the argument hashes cover the text as received.
  std::string toolUses = ToolUseEntriesJSON(parsed.blocks);
  std::vector<std::string> secrets;
  // The keys of all three providers are redacted, not just this one's, since the texts may hold
  // any of them.
  for (const auto& name : VaultItemNames())
    if (auto v = vaultReader_->Get(ctx, name)) secrets.push_back(std::move(*v));
  std::string messages = secrets::Redact(request, secrets);
  std::string response = secrets::Redact(answer, secrets);
  std::optional<std::string> session;
  if (!execSession_.empty()) session = execSession_;
  // The lambda owns its strings because the insert can outlast the request, and it runs under c
  // rather than the request's ctx, whose end could otherwise cut it short.
  records_.Go(kInsertTimeout, [this, id = std::move(id), requestId = std::move(requestId), provider = p.Name(),
                               model = std::move(model), messages = std::move(messages), response = std::move(response),
                               toolUses = std::move(toolUses), session = std::move(session)](const base::Context& c) {
    auto st = InsertLLMCall(c, *db_, id, requestId, provider, model, messages, response, toolUses, session);
    if (!st) Log(base::log::Level::Warn, "llmproxy: InsertLLMCall failed", {{"err", st.error().Message()}});
  });
}

}  // namespace corvd::llmproxy
