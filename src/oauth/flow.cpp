/*
 * Runs one browser sign-in from start to token, blocking the calling thread. The callback handler
 * and the waiting flow meet in a shared ResultSlot: the handler checks the redirect and puts in a
 * code or an error, and the flow sleeps until that happens or its context ends. The listener comes
 * first, because its port is part of the redirect address given to registration, authorization and
 * exchange alike.
 */
#include "oauth/flow.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "oauth/discovery.hpp"
#include "oauth/resource_discovery.hpp"

namespace corvd::oauth {
namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(2);

// What the callback hands to the waiting flow: a code or an error. The slot takes the first
// result only; later callbacks (a reload, a second tab) are answered but change nothing.
class ResultSlot {
 public:
  void Put(base::Result<std::string> r) {
    std::lock_guard lk(mu_);
    if (result_) return;
    result_ = std::move(r);
    cv_.notify_all();
  }
  // Takes mu_ although it changes nothing: ctx can end between the waiter's check and its sleep,
  // and a notification sent without the lock could fall into that gap and be lost.
  void Wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  // The result, or nullopt once ctx has ended first.
  std::optional<base::Result<std::string>> Wait(const base::Context& ctx) {
    // Registered before the lock is taken, since Wake locks mu_ itself.
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value() || ctx.Done(); });
    // A result wins over a context that has ended as well. Moving the value out leaves result_
    // engaged, so a later Put is still ignored.
    if (result_) return std::move(*result_);
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<std::string>> result_;
};

http::Handler CallbackHandler(std::shared_ptr<ResultSlot> slot, std::string expectedState) {
  return [slot = std::move(slot), expectedState = std::move(expectedState)](http::ResponseWriter& w, http::Request& r) {
    const auto& q = r.Query();
    if (!q.Has("state") || q.Get("state") != expectedState) {
      http::WriteError(w, 400, "state mismatch");
      slot->Put(base::Fail("oauth: state mismatch in callback"));
      return;
    }
    // A redirect that carries an error in place of a code, as after a refused sign-in, ends here
    // as a missing code.
    std::string code = q.Get("code");
    if (code.empty()) {
      http::WriteError(w, 400, "missing code");
      slot->Put(base::Fail("oauth: missing code in callback"));
      return;
    }
    // The page is written before Put, because Put lets the flow run on to its end, where the
    // server is shut down.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write("Authorization complete. You may close this tab.\n");
    slot->Put(std::move(code));
  };
}

}  // namespace

base::Result<FlowResult> runPKCEFlow(const base::Context& ctx, std::string_view registrationEndpoint,
                                     const ClientConfig& cfg, const OpenBrowserFunc& openBrowser,
                                     const http::Client* client) {
  // One verifier serves both ends: its S256 challenge goes into the authorization URL and the
  // verifier itself into the exchange.
  const std::string verifier = GenerateVerifier();
  const std::string state = GenerateState();

  auto slot = std::make_shared<ResultSlot>();
  auto router = std::make_shared<http::Router>();
  router->Handle("", "/callback", CallbackHandler(slot, state));
  http::ServerOptions opts;
  opts.baseContext = ctx;
  // The router is kept alive by the handler, which the server holds until it is gone.
  http::Server server([router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); }, opts);
  auto listening = server.ListenTCP("127.0.0.1", 0);
  if (!listening) return base::WrapFail("oauth: start callback server", listening.error());
  // Every way out of the flow from here closes the listener and any open connection.
  struct Closer {
    http::Server& s;
    ~Closer() { (void)s.Shutdown(kCloseTimeout); }
  } closer{server};

  ClientConfig conf = cfg;
  std::string registeredSecret;
  // The port is known only now that the listener is bound; the 0 above let the system choose it.
  conf.RedirectURL = fmt::format("http://127.0.0.1:{}/callback", listening->port);

  if (!registrationEndpoint.empty() && conf.ClientID.empty()) {
    base::log::Printf("oauth: attempting dynamic client registration at {}", registrationEndpoint);
    auto reg = RegisterClient(ctx, registrationEndpoint, conf.RedirectURL, client,
                              RegistrationAuthMethod(conf.AuthMethodsSupported));
    if (!reg) {
      (void)server.Shutdown(kCloseTimeout);
      base::log::Printf("oauth: dynamic client registration failed: {}", reg.error().Message());
      return base::WrapFail("oauth: dynamic client registration", reg.error());
    }
    base::log::Printf("oauth: dynamic registration succeeded, client_id={}", reg->clientID);
    conf.ClientID = reg->clientID;
    conf.ClientSecret = reg->clientSecret;
    // Kept apart from conf so that the result reports only a secret that came from registration,
    // not one the caller configured.
    registeredSecret = reg->clientSecret;
    conf.AuthMethod = reg->tokenEndpointAuthMethod;
  }
  // The token endpoint is spoken to as the registration or the server's metadata says.
  if (conf.AuthMethod.empty())
    conf.AuthMethod = ChooseAuthMethod(conf.AuthMethodsSupported, !conf.ClientSecret.empty());

  std::string url = AuthCodeURL(
      conf, state,
      {{"access_type", "offline"}, {"code_challenge_method", "S256"}, {"code_challenge", S256Challenge(verifier)}});
  base::log::Line("oauth: open this URL to authorize:\n\n  " + url);
  if (auto st = openBrowser(url); !st) return base::WrapFail("oauth: open browser", st.error());

  auto result = slot->Wait(ctx);
  // An empty optional means the context ended; an error held inside it came from the callback.
  if (!result) return std::unexpected(ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::Canceled)));
  if (!*result) return std::unexpected(result->error());

  auto token = Exchange(ctx, conf, **result, {{"code_verifier", verifier}});
  if (!token) return base::WrapFail("oauth: exchange code", token.error());
  return FlowResult{std::move(*token), conf.ClientID, registeredSecret, conf.AuthMethod};
}

}  // namespace corvd::oauth
