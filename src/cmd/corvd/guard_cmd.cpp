/*
 * Runs a server that stands between MCP clients and one upstream, and passes the trust and key
 * subcommands on to the maintenance code. The server path checks its flags before it opens the
 * store, then builds the engine, the sign-in and the router on top of one another. One handler and
 * one set of limits go to either the plain loopback listener or a TLS one. Both serving functions
 * block until the stop signal or a listener's failure, and shut the engine down themselves before
 * they return. Only then are the sign-in, the engine and the store taken down, in that order,
 * because each uses the ones after it.
 */
#include "cmd/corvd/guard_cmd.hpp"

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "audit/logger.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/guard_caches.hpp"
#include "cmd/corvd/guard_daemon.hpp"
#include "cmd/corvd/guard_signin.hpp"
#include "cmd/corvd/stop_signal.hpp"
#include "cmd/corvd/store_fault.hpp"
#include "db/db.hpp"
#include "gateway/setup_limits.hpp"
#include "guard/ip_filter.hpp"
#include "guard/operator_secret.hpp"
#include "guard/serving.hpp"
#include "guard/tls_modes.hpp"
#include "http/server.hpp"
#include "migrate/migrate.hpp"
#include "platform/limits.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {

namespace {

// Bounds the plain server's shutdown only; the TLS path waits for its server thread without a
// limit of its own.
constexpr auto kShutdownTimeout = std::chrono::seconds(10);
// A session open waits as long as a daemon's set-up of a server may take, and a little more for
// the exchange itself.
constexpr auto kDefaultOpenTimeout = gateway::kSetupTimeout + std::chrono::seconds(10);

// Prints the line and returns 1 but does not exit: the caller must return the value, and must
// first shut down an engine that already runs.
template <typename... A>
int Fatal(fmt::format_string<A...> f, A&&... args) {
  std::fprintf(stderr, "%s\n", fmt::format(f, std::forward<A>(args)...).c_str());
  return 1;
}

// Adds no line end, unlike Fatal, so each text carries its own. The banner goes to stderr.
template <typename... A>
void Say(fmt::format_string<A...> f, A&&... args) {
  std::fputs(fmt::format(f, std::forward<A>(args)...).c_str(), stderr);
}

enum class Mode { Plain, CertificateFiles, Automatic };

// Serves until the stop signal. Returns the exit status.
int ServeTLS(Mode mode, guard::TlsServeRequest req, StopSignal& stop, guard::GuardEngine& engine) {
  // Two contexts run in opposite directions: tlsStop tells the server thread to end, and served
  // tells this thread that it has ended.
  auto [tlsStop, stopTLS] = base::WithCancel(base::Context::Background());
  req.stop = tlsStop;
  auto [served, markServed] = base::WithCancel(base::Context::Background());
  base::Status result;
  // The thread works on this function's own req and result, so every way out below joins it first.
  // The join also makes result safe to read without a lock.
  std::thread server([&, markServed = markServed] {
    result =
        mode == Mode::Automatic ? guard::ServeWithAutomaticCertificates(req) : guard::ServeWithCertificateFiles(req);
    markServed();
  });
  while (!stop.Context().Done() && !served.Done()) stop.Context().WaitFor(std::chrono::milliseconds(100));
  // The wait above ends on either event. If no stop was asked for, the server ended by itself, and
  // that is a failure with status 1 even when its result carries no error. If both happened, it
  // counts as an ordinary shutdown.
  if (!stop.Context().Done()) {
    server.join();
    engine.Shutdown();
    return Fatal("corvd guard: TLS server error: {}",
                 result ? std::string("server stopped") : result.error().Message());
  }
  stop.Unsubscribe();
  std::fprintf(stderr, "corvd guard: shutting down...\n");
  // The engine is shut down while the listener is still up; only then is the server told to stop
  // and waited for.
  engine.Shutdown();
  stopTLS();
  server.join();
  // Read only after the join. An error at this point is printed but the exit status stays 0, since
  // the stop was asked for.
  if (!result) std::fprintf(stderr, "corvd guard: shutdown error: %s\n", result.error().Message().c_str());
  std::fprintf(stderr, "corvd guard: shutdown complete\n");
  return 0;
}

int ServePlain(const http::Handler& handler, int64_t port, const guard::ServingLimits& limits, StopSignal& stop,
               guard::GuardEngine& engine) {
  // Every peer of the plain listener is on this host, and each is capped as its own address
  // until a request of its names a client a trusted proxy forwards (the router's cap).
  http::Server server(handler, guard::GuardServerOptions(limits));
  // Plain HTTP never leaves this host: remote clients come through TLS or a forwarder here.
  if (auto l = server.ListenTCP("127.0.0.1", static_cast<uint16_t>(port)); !l) {
    // The engine was built before the listener, so a port that is already taken still needs the
    // engine's shutdown before the error is returned.
    engine.Shutdown();
    return Fatal("corvd guard: server error: {}", l.error().Message());
  }
  // ListenTCP has returned with the server running, so this thread has nothing to do but wait for
  // the stop signal.
  stop.Context().Wait();
  stop.Unsubscribe();
  std::fprintf(stderr, "corvd guard: shutting down...\n");
  engine.Shutdown();
  // Open requests get at most the ten seconds of kShutdownTimeout. A failure is reported, but a
  // requested stop still ends with status 0.
  if (auto st = server.Shutdown(kShutdownTimeout); !st)
    std::fprintf(stderr, "corvd guard: shutdown error: %s\n", st.error().Message().c_str());
  std::fprintf(stderr, "corvd guard: shutdown complete\n");
  return 0;
}

// The dashboard's address when a daemon answers on the port it wrote (its health route, at
// once): nullopt otherwise, and the banner names none.
std::optional<std::string> DashboardAddress() {
  // The port file alone proves nothing, as a daemon that has gone may have left it behind; hence
  // the health request that follows.
  auto port = DaemonPortFromFile();
  if (!port) return std::nullopt;
  const std::string base = "http://localhost:" + std::to_string(*port);
  // The banner waits for this answer, so something on the port that accepts but never replies may
  // hold it up for only about a second.
  DaemonClient daemon{.timeout = std::chrono::milliseconds(1000), .base = base};
  auto reply = daemon.Get("/api/health");
  if (!reply || reply->status != 200) return std::nullopt;
  // Whatever listens on that port wrote this body, so its size and depth are kept small; a health
  // answer needs little of either.
  auto v = base::json::Parse(reply->body, {.maxBytes = 4096, .maxDepth = 4});
  // Each step passes a null on to the next, so a body that does not parse, one that is not an
  // object and one without a status all end at the single check below.
  const auto* o = v ? v->if_object() : nullptr;
  const auto* status = o ? o->if_contains("status") : nullptr;
  if (!status || !status->is_string() || status->as_string() != "ok") return std::nullopt;
  return base;
}

// The operator's request from this host, for a connection in a reserved place; the operator
// API checks the rest.
bool IsLocalOperator(const http::Request& r, const std::string& secret) {
  // The test for an empty secret comes first: when no secret could be loaded, nobody counts as the
  // operator, whatever the request carries. The address looked at is the peer's, not one named in
  // a header.
  return !secret.empty() && r.peer.transport == http::PeerInfo::Transport::Tcp &&
         guard::IsLoopbackIP(r.peer.remoteIP) && guard::CarriesOperatorSecret(r, secret);
}

// What the guard holds at most, for the banner of every mode.
void SayBounds(uint64_t openFiles, const guard::ResourceBounds& b, const guard::SessionBounds& sessions) {
  Say("Open files: {}; at most {} connections ({} kept for the operator and signed-in callers) and {} calls in "
      "flight ({} kept for signed-in callers)\n",
      openFiles, b.conns, b.reservedConns, b.calls, b.reservedCalls);
  // A limit of 0 means that none is known, so it must not enter the minimum. With a total of 1024
  // and an upstream limit of 100, the banner names 100.
  const std::size_t total =
      sessions.upstreamLimit > 0 ? std::min(sessions.total, sessions.upstreamLimit) : sessions.total;
  // Shares follow from the lowered total: of 100 sessions 25 are kept, and a cap of 32 per address
  // stays 32, but with a total of 10 it is shown as 10. The timeout is rounded up, so 1500 ms
  // reads as 2 s.
  Say("Upstream sessions: at most {} ({} kept for signed-in callers), {} per address; an open waits up to {} s\n",
      total, total / 4, std::min(sessions.perAddress, total),
      std::chrono::ceil<std::chrono::seconds>(sessions.openTimeout).count());
}

// What a forwarder in front of the guard must do, for the banner of every mode.
void SayForwarding(const std::string& header, const std::vector<std::string>& trustedProxies) {
  // An empty list is shown as loopback, which is the default the --trusted-proxy flag states.
  Say("Behind a proxy: it must set or append {} with each client's address (believed from {})\n", header,
      trustedProxies.empty() ? std::string("loopback") : base::Join(trustedProxies, ", "));
  Say("Behind a TCP forwarder that names no client (ssh -L, stunnel, socat): all its clients are one caller, with "
      "one address's caps and calls\n");
}

// Takes the guard from its flags to its exit status. The order of the set-up matters: the later
// objects hold references to the earlier ones.
int runGuardServer(const Args& args) {
  base::FlagSet flags("guard");
  // Each flag is a reference to a value that Parse fills in further down. Until then it holds its
  // default, so nothing may be worked out from it before the parse.
  std::string& upstream =
      flags.String("upstream", "", "Upstream MCP server URL (required, e.g. http://localhost:3000)");
  // Used by the plain and the certificate-file listeners; with --domain the guard listens on 443
  // instead.
  int64_t& port = flags.Port("port", 8766, "Port to listen on for inbound MCP connections");
  std::string& rate = flags.String("rate", "100/min", "Rate limit (format: N/min or N/s, e.g. 100/min)");
  int64_t& burst = flags.Int("burst", 20, "Rate limit burst capacity");
  std::string& domain = flags.String(
      "domain", "",
      "Public domain for automatic HTTPS with Let's Encrypt certificates (ports 80 and 443 must be reachable; on "
      "Linux allow binding them with: sudo setcap cap_net_bind_service=+ep $(which corvd))");
  std::string& certFile =
      flags.String("cert", "", "Path to TLS certificate file (PEM). Use with --key for bring-your-own cert.");
  std::string& keyFile = flags.String("key", "", "Path to TLS private key file (PEM). Use with --cert.");
  std::string& githubID =
      flags.String("github-client-id", "", "GitHub OAuth App client ID (enables GitHub social login)");
  std::string& googleID = flags.String("google-client-id", "", "Google OAuth client ID (enables Google social login)");
  int64_t& minTier = flags.Int("min-accountability-tier", 0,
                               "minimum accountability tier required for ZAZA sessions (0=none, 1=OAuth/TOFU "
                               "required, 2=payment-verified)");
  std::string& defaultRuleset =
      flags.String("default-ruleset", "", "fallback ruleset ID for unrecognized identities (empty = use DB default)");
  auto& allow = flags.List("allow", "Allow CIDR (repeatable, e.g. --allow 10.0.0.0/8)");
  auto& deny = flags.List("deny", "Deny CIDR (repeatable, e.g. --deny 192.168.0.0/16)");
  auto& allowedHosts = flags.List(
      "allowed-host",
      "Host name (optionally host:port) MCP requests may name besides the guard's own, e.g. a proxy's public name "
      "(repeatable)");
  auto& allowedOrigins = flags.List(
      "allowed-origin",
      "Browser origin (scheme://host[:port]) that may call the guard besides its own, e.g. a web client's page "
      "(repeatable)");
  auto& trustedProxies = flags.List(
      "trusted-proxy",
      "CIDR of a proxy whose client-address header is believed (repeatable; default: the loopback networks)");
  std::string& clientIPHeader = flags.String(
      "client-ip-header", std::string(guard::kDefaultClientIPHeader),
      "Header a trusted proxy names the client in (X-Forwarded-For, Forwarded, X-Real-IP or True-Client-IP)");
  int64_t& maxConnsPerIP =
      flags.Int("max-conns-per-ip", 64, "Open connections one client address may hold (0 = no limit)");
  int64_t& maxConnsPerProxy = flags.Int(
      "max-conns-per-proxy", 1024,
      "Connections a trusted proxy's address may open past --max-conns-per-ip, each until its request names a client");
  int64_t& bodyBudgetMiB =
      flags.Int("body-budget-mib", 256, "MiB that requests still being read (headers and bodies) may hold together");
  int64_t& maxConns = flags.Int("max-conns", 0,
                                "Open connections in all (0 = what the open-file limit allows, at most 8192); the last "
                                "eighth are kept for the operator and signed-in callers");
  int64_t& maxCalls = flags.Int("max-calls", 0,
                                "Calls to the upstream in flight at once (0 = what the open-file limit allows, at most "
                                "256); the last quarter are kept for signed-in callers");
  int64_t& replyBudgetMiB = flags.Int(
      "reply-budget-mib", 256,
      "MiB that replies held for their callers (read whole, or waiting for slow readers) may hold together; past it "
      "the stalest readers are cut off");
  int64_t& maxSessions =
      flags.Int("max-upstream-sessions", 1024,
                "Upstream sessions the guard holds for callers in all (a quarter of them kept for signed-in callers)");
  int64_t& maxSessionsPerIP =
      flags.Int("max-upstream-sessions-per-ip", 32, "Upstream sessions the callers of one client address may hold");
  int64_t& upstreamSessionLimit = flags.Int(
      "upstream-session-limit", 0,
      "Sessions the upstream itself keeps for the guard's callers at most, when fewer than --max-upstream-sessions; "
      "the guard keeps its shares within it (0 = the daemon's places for remote callers in front of a corvd "
      "daemon's server, else learnt from the upstream's refusals that state it)");
  // The default is kept in whole units of the set-up bound plus ten seconds, so it is cast to the
  // milliseconds this flag works in.
  auto& openTimeout = flags.Duration(
      "upstream-open-timeout", std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultOpenTimeout),
      "How long the guard waits for the upstream to open a session for a caller: as long as the upstream's own "
      "set-up of a server may take (the default is a corvd daemon's bound for one)");
  auto& sessionIdle = flags.Duration("upstream-session-idle", std::chrono::minutes(10),
                                     "How long an upstream session held for a caller may go unused before the guard "
                                     "ends it");

  // Anything but Ok ends the run here, with the status that Report chooses for that outcome.
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);
  if (upstream.empty()) {
    std::fprintf(stderr, "corvd guard: --upstream is required\n\nUsage: corvd guard --upstream <url> [flags]\n\n%s",
                 flags.Defaults().c_str());
    return 1;
  }
  // The counts are signed here and cast to an unsigned size further down, where -1 would turn into
  // an enormous cap. That is why negatives are refused before anything is built.
  if (maxConnsPerIP < 0) return Fatal("corvd guard: --max-conns-per-ip: must not be negative");
  if (maxConnsPerProxy < 0) return Fatal("corvd guard: --max-conns-per-proxy: must not be negative");
  // At least what one longest body needs, at most what the host could ever hold.
  if (bodyBudgetMiB < 2 || bodyBudgetMiB > (int64_t{1} << 20))
    return Fatal("corvd guard: --body-budget-mib: must be between 2 and 1048576");
  // At least the longest reply the guard reads whole.
  if (replyBudgetMiB < 4 || replyBudgetMiB > (int64_t{1} << 20))
    return Fatal("corvd guard: --reply-budget-mib: must be between 4 and 1048576");
  if (maxConns < 0) return Fatal("corvd guard: --max-conns: must not be negative");
  if (maxCalls < 0) return Fatal("corvd guard: --max-calls: must not be negative");
  // Zero is refused here, unlike for --max-conns and --max-calls, where it asks the guard to
  // choose a bound.
  if (maxSessions < 1 || maxSessionsPerIP < 1)
    return Fatal("corvd guard: --max-upstream-sessions and --max-upstream-sessions-per-ip: must be at least 1");
  if (upstreamSessionLimit < 0) return Fatal("corvd guard: --upstream-session-limit: must not be negative");
  if (sessionIdle < std::chrono::seconds(1)) return Fatal("corvd guard: --upstream-session-idle: must be at least 1s");
  if (openTimeout < std::chrono::seconds(1)) return Fatal("corvd guard: --upstream-open-timeout: must be at least 1s");
  auto perMin = parseRate(rate);
  if (!perMin) return Fatal("corvd guard: --rate: {}", perMin.error().Message());
  // Half a pair would serve plain HTTP while the public address says https.
  if (certFile.empty() != keyFile.empty()) return Fatal("corvd guard: --cert and --key must be given together");

  // A domain wins over a certificate, and the serving branches at the end test in the same order;
  // the two must stay in step. A domain gets no port, since 443 is what https implies, while the
  // other two forms name localhost and the port, 8766 by default.
  std::string publicBase = !domain.empty()     ? "https://" + domain
                           : !certFile.empty() ? fmt::format("https://localhost:{}", port)
                                               : fmt::format("http://localhost:{}", port);
  auto home = platform::HomeDir();
  if (!home) return Fatal("corvd guard: home dir: {}", home.error().Message());
  fs::path dataDir = fs::path(*home) / ".corvd";

  // A large buffer (a reply read whole, a long body) goes back to the system when freed. By
  // default glibc raises its threshold to the size of such a buffer once one is freed, and later
  // ones then stay in their thread's arena after use: the guard's memory would not return to what
  // its budgets count once a crowd of large replies has gone.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  // Every connection and call holds descriptors; the usual soft limit runs out first.
  uint64_t openFiles = 1024;
  // If the limit cannot be raised, the present one is used, and if that cannot be read either,
  // 1024 stays. The bounds below are worked out from this number, so a failure only makes them
  // smaller or leaves them modest.
  if (auto raised = platform::RaiseOpenFileLimit(); raised) {
    openFiles = raised->soft;
  } else {
    std::fprintf(stderr, "corvd guard: open-file limit (non-fatal): %s\n", raised.error().Message().c_str());
    if (auto now = platform::GetOpenFileLimit()) openFiles = now->soft;
  }
  // A 0 for either count lets BoundsFor choose from the open-file limit. Both casts rely on the
  // checks for negatives above.
  const guard::ResourceBounds bounds =
      guard::BoundsFor(openFiles, static_cast<std::size_t>(maxConns), static_cast<std::size_t>(maxCalls));

  // Declared before the store and the engine, so it outlives both on every way out of this
  // function.
  StopSignal stop;

  auto database = OpenStore(base::Context::Background(), (dataDir / "corvd.db").string(), {.migrate = true});
  if (!database) return Fatal("corvd guard: {}", database.error().Message());
  // Owned here and declared before the engine, which works on a handle from it: on an early return
  // the engine is destroyed first and the store after it.
  std::unique_ptr<db::DB> store = std::move(*database);

  audit::Logger logger = audit::NewJSONLogger(stderr);
  guard::GuardConfig cfg;
  cfg.UpstreamURL = upstream;
  cfg.ListenPort = port;
  cfg.ReqPerMin = *perMin;
  cfg.Burst = burst;
  cfg.AllowCIDRs = allow;
  cfg.DenyCIDRs = deny;
  cfg.Domain = domain;
  cfg.CertFile = certFile;
  cfg.KeyFile = keyFile;
  cfg.PublicBaseURL = publicBase;
  cfg.AllowedHosts = allowedHosts;
  cfg.AllowedOrigins = allowedOrigins;
  cfg.MinAccountabilityTier = minTier;
  cfg.DefaultRulesetID = defaultRuleset;
  cfg.DataDir = dataDir.string();
  // Taken from the bounds and not from the flag, because a flag of 0 has been turned into a real
  // number by now.
  cfg.MaxCalls = bounds.calls;
  cfg.ReservedCalls = bounds.reservedCalls;
  // In front of a daemon's server the guard knows its places for remote callers untold, and
  // shares them by address and by account from the first caller on.
  const std::size_t knownLimit = KnownUpstreamSessionLimit(upstream, static_cast<std::size_t>(upstreamSessionLimit));
  cfg.Sessions = {.perAddress = static_cast<std::size_t>(maxSessionsPerIP),
                  .total = static_cast<std::size_t>(maxSessions),
                  .idle = sessionIdle,
                  .upstreamLimit = knownLimit,
                  .openTimeout = openTimeout};
  auto engine = guard::GuardEngine::New(store->Write(), logger, cfg);
  if (!engine) return Fatal("corvd guard: init engine: {}", engine.error().Message());
  // Without a key store the engine is left as New made it and the guard still starts; the failure
  // is only printed.
  auto keys = guard::ZAZAKeyStore::New((dataDir / "guard-signing.pem").string());
  if (keys)
    (*engine)->SetKeyStore(std::move(*keys));
  else
    std::fprintf(stderr, "corvd guard: ZAZA key store init (non-fatal): %s\n", keys.error().Message().c_str());
  // Must come before serving starts. It also starts the result cache's writer thread, which uses
  // the store until the engine is destroyed.
  InstallGuardCaches(**engine, *store);

  auto clientAddress = guard::ClientAddress::New(trustedProxies, clientIPHeader);
  // The engine is running from here on, so the error exits below shut it down before they return.
  if (!clientAddress) {
    (*engine)->Shutdown();
    return Fatal("corvd guard: --trusted-proxy: {}", clientAddress.error().Message());
  }
  GuardSignIn::Options signInOpts{.dataDir = dataDir.string(),
                                  .publicBaseURL = publicBase,
                                  .githubClientID = githubID,
                                  .googleClientID = googleID,
                                  .tls = !domain.empty() || !certFile.empty()};
  // Holds on to both the engine and the store, so it has to be reset before either of them at the
  // end.
  auto signIn = std::make_unique<GuardSignIn>(**engine, *store, signInOpts);
  // Without its secret the operator API refuses every request; the guard itself runs on.
  auto operatorSecret = guard::LoadOrCreateOperatorSecret(dataDir.string());
  if (!operatorSecret)
    std::fprintf(stderr, "corvd guard: operator API disabled (non-fatal): %s\n",
                 operatorSecret.error().Message().c_str());
  // Clients named by a trusted proxy share that proxy's connections, so the listener's cap cannot
  // tell them apart; the router gets a cap of its own, derived from the same --max-conns-per-ip.
  auto router =
      BuildGuardRouter(**engine, *clientAddress, signIn->Server(), operatorSecret ? *operatorSecret : std::string(),
                       guard::ForwardedClientCap(static_cast<std::size_t>(maxConnsPerIP)));
  // The proxy test has its own copy of the address rules, but reserveAdmits refers to the engine,
  // so these limits may be used only while the engine lives. The budgets turn MiB into bytes: 256
  // shifted by 20 is 268435456, and the largest value allowed, 1048576, gives 2^40, which still
  // fits.
  const guard::ServingLimits limits{
      .maxConnsPerIP = static_cast<std::size_t>(maxConnsPerIP),
      .proxyAllowance = static_cast<std::size_t>(maxConnsPerProxy),
      .isProxy =
          [proxies = *clientAddress](const std::string& ip) {
            // A peer text that does not parse as an IP address is not a proxy and gets no extra
            // allowance.
            auto a = guard::ParseIP(ip);
            return a && proxies.Trusted(*a);
          },
      .bodyBudget = static_cast<std::size_t>(bodyBudgetMiB) << 20,
      .maxConns = bounds.conns,
      .reservedConns = bounds.reservedConns,
      .reserveAdmits = [&guardEngine = **engine, secret = operatorSecret ? *operatorSecret : std::string()](
                           const http::Request& r) { return guardEngine.SignedIn(r) || IsLocalOperator(r, secret); },
      .maxWorkers = bounds.workers,
      .maxStreams = bounds.streams,
      .replyBudget = static_cast<std::size_t>(replyBudgetMiB) << 20};

  http::Handler handler = router->AsHandler();

  (void)base::WriteFileAtomic((dataDir / "guard.json").string(), fmt::format("{{\"port\":{}}}", port), 0600);

  int status = 0;
  if (!domain.empty()) {
    fs::path certs = dataDir / "certs";
    std::error_code ec;
    // A folder that already exists is no error, and its permissions are set again at each start.
    // One error code serves both calls, so the second runs only if the first worked and a single
    // check covers the two.
    fs::create_directories(certs, ec);
    if (!ec) fs::permissions(certs, fs::perms::owner_all, ec);
    if (ec) {
      (*engine)->Shutdown();
      return Fatal("corvd guard: create certs dir: {}", ec.message());
    }
    // In all three modes the banner comes before the port is bound, so a listener that fails shows
    // its error after these lines.
    Say("Corvendal Guard listening on https://{}\n", domain);
    Say("Upstream: {}\n", upstream);
    Say("HTTP-01 challenge server running on :80\n");
    Say("ZAZA Level 3 active\n");
    Say("OAuth AS: https://{}/.well-known/oauth-authorization-server\n", domain);
    SayForwarding(clientAddress->Header(), trustedProxies);
    SayBounds(openFiles, bounds, cfg.Sessions);
    // The port is fixed at 443, so --port does not move this listener.
    guard::TlsServeRequest req{.handler = handler, .port = 443, .domain = domain, .certsDir = certs, .limits = limits};
    status = ServeTLS(Mode::Automatic, std::move(req), stop, **engine);
  } else if (!certFile.empty()) {
    Say("Corvendal Guard listening on https://localhost:{} (BYO cert)\n", port);
    Say("Upstream: {}\n", upstream);
    Say("ZAZA Level 3 active\n");
    SayForwarding(clientAddress->Header(), trustedProxies);
    SayBounds(openFiles, bounds, cfg.Sessions);
    guard::TlsServeRequest req{.handler = handler,
                               .port = static_cast<uint16_t>(port),
                               .certFile = certFile,
                               .keyFile = keyFile,
                               .limits = limits};
    status = ServeTLS(Mode::CertificateFiles, std::move(req), stop, **engine);
  } else {
    Say("Corvendal Guard listening on http://localhost:{}\n", port);
    Say("Upstream: {}\n", upstream);
    // Only the plain mode looks for a dashboard, and when no daemon answers as expected the line
    // is simply left out.
    if (auto dashboard = DashboardAddress()) Say("Dashboard: {}\n", *dashboard);
    Say("ZAZA Level 3 active\n");
    SayForwarding(clientAddress->Header(), trustedProxies);
    SayBounds(openFiles, bounds, cfg.Sessions);
    status = ServePlain(handler, port, limits, stop, **engine);
  }
  // The engine (and the cache writer it owns) goes before the store it writes to.
  signIn.reset();  // its sweeper uses the engine
  // Destroying the engine joins the result cache's writer, which first writes out every result
  // still waiting. The store must therefore still be open here; closing it earlier would lose
  // those writes.
  engine->reset();
  (void)store->Close();
  // The status comes from the serving function alone; a store that fails to close does not change
  // it.
  return status;
}

}  // namespace

// Only the first argument is looked at, so a subcommand placed after a flag, or a misspelt one,
// goes to the server's flag parser. The maintenance code gets the whole list, subcommand name
// included.
int runGuardCmd(const Args& args) {
  if (!args.empty()) {
    const std::string& sub = args[0];
    if (sub == "trust" || sub == "revoke" || sub == "list-trusted" || sub == "rotate-key")
      return runGuardMaintenance(args);
  }
  return runGuardServer(args);
}

}  // namespace corvd::cmd
