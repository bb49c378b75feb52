// The guard's TLS serving: a certificate from files, or certificates obtained and renewed
// automatically with the port-80 server that answers HTTP validations and sends browsers to
// HTTPS.
#include "guard/tls_modes.hpp"

#include <thread>

#include "acme/manager.hpp"
#include "base/log.hpp"
#include "guard/serving.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"

namespace corvd::guard {

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kHttpPort = 80;

http::ServerOptions MainServerOptions(const TlsServeRequest& req) {
  return GuardServerOptions(req.limits, req.stop);
}

std::string ListenHost(const std::string& host) {
  return host == "0.0.0.0" ? std::string() : host;
}

// Serves until stop ends, then shuts down within the request's time.
base::Status ServeUntilStopped(const TlsServeRequest& req, http::Server& server) {
  req.stop.Wait();
  return server.Shutdown(req.shutdownTimeout);
}

// The port-80 handler: validation answers, a redirect to HTTPS for GET and HEAD, 400 else.
// The redirect names the configured domain, never the request's Host, so this port cannot
// be used to send visitors elsewhere.
http::Handler ChallengeHandler(std::shared_ptr<acme::CertManager> manager, std::string domain) {
  return [manager = std::move(manager), domain = std::move(domain)](http::ResponseWriter& w, http::Request& r) {
    if (auto keyAuth = manager->HttpChallenge(r.path); keyAuth && (r.method == "GET" || r.method == "HEAD")) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      (void)w.Write(*keyAuth);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(400);
      (void)w.Write("Use HTTPS\n");
      return;
    }
    std::string target = "https://" + domain + r.rawPath;
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    w.Header().Set("Location", target);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(302);
    if (r.method == "GET") (void)w.Write("<a href=\"" + target + "\">Found</a>.\n\n");
  };
}

}  // namespace

base::Status ServeWithCertificateFiles(const TlsServeRequest& req) {
  auto identity = http::LoadTlsIdentity(req.certFile.string(), req.keyFile.string());
  if (!identity) return std::unexpected(identity.error());
  http::Server server(req.handler, MainServerOptions(req));
  http::TlsOptions tls;
  tls.select = http::FixedCertificate(*identity);
  if (auto l = server.ListenTLS(ListenHost(req.host), req.port, tls); !l) return std::unexpected(l.error());
  return ServeUntilStopped(req, server);
}

base::Status ServeWithAutomaticCertificates(const TlsServeRequest& req) {
  if (!acme::ValidDomain(req.domain)) return base::Failf("acme: invalid domain {:?}", req.domain);
  auto manager = std::make_shared<acme::CertManager>(acme::ConfigFromEnvironment(req.domain, req.certsDir.string()));
  manager->LoadCached();

  http::Server server(req.handler, MainServerOptions(req));
  http::TlsOptions tls;
  tls.select = [manager](const http::TlsHello& hello) { return manager->Select(hello); };
  if (auto l = server.ListenTLS(ListenHost(req.host), kHttpsPort, tls); !l) return std::unexpected(l.error());

  http::ServerOptions challengeOpts;
  challengeOpts.readTimeout = 15s;
  challengeOpts.idleTimeout = 60s;
  challengeOpts.baseContext = req.stop;
  http::Server challenge(ChallengeHandler(manager, req.domain), challengeOpts);
  if (auto l = challenge.ListenTCP(ListenHost(req.host), kHttpPort); !l)
    base::log::Printf("corvd guard: HTTP-01 challenge server error: {}", l.error().Message());

  // Obtains the certificate when the cache had none (the listeners are up, so the validator
  // can reach them) and renews it before it runs out.
  auto [runCtx, cancelRun] = base::WithCancel(req.stop);
  std::jthread renewer([manager, ctx = runCtx] { manager->Run(ctx); });

  auto st = ServeUntilStopped(req, server);
  cancelRun();
  (void)challenge.Shutdown(1s);
  return st;
}

}  // namespace corvd::guard
