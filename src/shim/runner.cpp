#include "shim/runner.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fd.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "shim/line_reader.hpp"
#include "socketpath/socketpath.hpp"

namespace corvd::shim {

namespace json = boost::json;

namespace {

// The shim's standard error: plain lines, and structured records (one JSON object a line).
class ErrLog {
 public:
  explicit ErrLog(int fd) : fd_(fd) {}
  void Line(std::string_view text) const {
    std::string l(text);
    l += '\n';
    (void)base::WriteAll(fd_, l);
  }
  void Record(std::string_view level, std::string_view msg, const json::object& attrs = {}) const {
    json::object o;
    o["time"] = base::FormatRFC3339Milli(std::chrono::system_clock::now(), false);
    o["level"] = level;
    o["msg"] = msg;
    for (const auto& kv : attrs) o[kv.key()] = kv.value();
    Line(base::json::Marshal(o));
  }

 private:
  int fd_;
};

// What the relay loop and the keep-alive task share.
struct Shared {
  std::atomic<bool> initialized{false};
  std::mutex mu;
  std::string savedInitialize;  // the first initialize that succeeded
  std::atomic<int64_t> approvalTimeout{kDefaultApprovalTimeoutSeconds};
};

void NoteTimeout(Shared& shared, const std::optional<int64_t>& announced) {
  if (announced) shared.approvalTimeout.store(*announced);
}

std::string CurrentDir() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "unknown";
  return std::string(buf.data());
}

struct ParsedLine {
  bool initialize = false;
  bool toolCall = false;
};

ParsedLine Inspect(std::string_view line) {
  ParsedLine p;
  auto v = base::json::Parse(line);
  if (!v || !v->is_object()) return p;
  const auto* m = v->get_object().if_contains("method");
  if (!m || !m->is_string()) return p;
  p.initialize = m->get_string() == "initialize";
  p.toolCall = m->get_string() == "tools/call";
  return p;
}

}  // namespace

std::chrono::milliseconds ToolCallExchangeLimit(std::chrono::milliseconds timeout, int64_t approvalTimeoutSeconds) {
  return timeout + std::chrono::seconds(std::max<int64_t>(approvalTimeoutSeconds, 0));
}

int Run(const RunOptions& opts) {
  const ErrLog log(opts.err);
  const EnvFn env = opts.env ? opts.env : ProcessEnv();
  auto errLine = [&log](std::string_view l) { log.Line(l); };

  base::FlagSet flags("shim");
  bool& showVersion = flags.Bool("version", false, "Print version to stderr and exit");
  std::string& serverFlag = flags.String("server", "", "Server ID \u2014 overrides CORVD_SERVER_ID env var");
  if (auto outcome = flags.Parse(opts.args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);
  if (showVersion) {
    log.Line("corvd shim " + opts.version);
    return 0;
  }

  std::string gatewayURL = envWithFallback(env, "CORVD_GATEWAY_URL", "QUILLMERE_GATEWAY_URL", errLine);
  std::string serverId = envWithFallback(env, "CORVD_SERVER_ID", "QUILLMERE_SERVER_ID", errLine);
  const std::string token = envWithFallback(env, "CORVD_TOKEN", "QUILLMERE_TOKEN", errLine);
  if (!serverFlag.empty()) serverId = serverFlag;
  if (serverId.empty()) {
    log.Record("ERROR", "CORVD_SERVER_ID is required");
    return 1;
  }

  const std::string pwd = opts.workDir.empty() ? CurrentDir() : opts.workDir;
  const std::string sessionId = base::NewUUIDv4();
  Transport transport = DetectTransport(gatewayURL, env, opts.daemonSocket ? opts.daemonSocket : socketpath::Resolve);
  if (transport.network == "unix") {
    log.Record("INFO", "shim: using unix socket transport", {{"socket", transport.socketPath}});
    gatewayURL = transport.url;
  } else if (gatewayURL.empty()) {
    log.Record("ERROR", "CORVD_GATEWAY_URL is required (no unix socket found)");
    return 1;
  }
  log.Record("INFO", "corvd shim starting",
             {{"version", opts.version}, {"serverID", serverId}, {"sessionID", sessionId}, {"gatewayURL", gatewayURL}});

  const MinClient client = NewMinClient(transport.network, gatewayURL, transport.socketPath, opts.timeout);
  LineReader lines(opts.in, kMaxLineBytes);
  auto headers = [&] {
    // The exec session is read anew for every request.
    return ShimHeaders{sessionId, pwd, token, env("CORVD_EXEC_SESSION_ID")};
  };

  Shared shared;
  auto [aliveCtx, stopAlive] = base::WithCancel(base::Context::Background());
  std::jthread keepAlive([&, aliveCtx = aliveCtx](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    bool first = true;
    for (;;) {
      if (!first) {
        std::unique_lock lk(m);
        if (cv.wait_for(lk, stop, opts.keepAlive, [] { return false; }) || stop.stop_requested()) return;
      }
      first = false;
      std::optional<int64_t> announced;
      if (!shared.initialized.load()) {
        (void)postKeepAlive(aliveCtx, client, serverId, "ping", headers(), &announced);
        NoteTimeout(shared, announced);
        continue;
      }
      auto status = postKeepAlive(aliveCtx, client, serverId, "heartbeat", headers(), &announced);
      NoteTimeout(shared, announced);
      if (!status || *status != 410) continue;
      log.Record("INFO", "shim: gateway restarted, re-initializing session");
      std::string line;
      {
        std::lock_guard lk(shared.mu);
        line = shared.savedInitialize;
      }
      // The client never sees this reply.
      if (!line.empty()) (void)forwardToGateway(aliveCtx, client, serverId, headers(), line, std::nullopt, &announced);
    }
  });
  struct StopKeepAlive {
    std::jthread& t;
    base::CancelFunc& cancel;
    ~StopKeepAlive() {
      t.request_stop();
      cancel();
    }
  } stopKeepAlive{keepAlive, stopAlive};

  const ShimConfig cfg = fetchShimConfig(base::Context::Background(), client, serverId, errLine);
  log.Record("INFO", "shim: routing mode", {{"routing_mode", cfg.routingMode}, {"worker_url", cfg.workerURL}});
  const std::string teamToken = readTeamToken(teamConfigPath(env));

  for (;;) {
    auto next = lines.Next();
    if (!next) {
      log.Record("ERROR", "stdin scanner error", {{"error", next.error().Message()}});
      return 1;
    }
    if (!*next) {
      // The client is gone: stop the keep-alive first (so that no re-initialise can follow),
      // then end the daemon's session, which frees its upstream at once. A daemon that cannot
      // be reached ends it later, when the heartbeats stay away.
      keepAlive.request_stop();
      stopAlive();
      if (keepAlive.joinable()) keepAlive.join();
      auto [endCtx, release] = base::WithTimeout(base::Context::Background(), kEndSessionTimeout);
      (void)endGatewaySession(endCtx, client, serverId, headers(), kEndSessionTimeout);
      release();
      return 0;
    }
    std::string_view line = **next;
    if (base::TrimSpace(line).empty()) continue;
    const ParsedLine kind = Inspect(line);

    if (cfg.routingMode == "audited" && !cfg.workerURL.empty()) {
      auto st = forwardToWorker(cfg.workerURL, teamToken, line);
      log.Record("WARN", "shim: audited worker forward failed", {{"error", st ? "" : st.error().Message()}});
      (void)base::WriteAll(opts.out, kAuditedUnavailableLine);
      continue;
    }

    std::optional<std::chrono::milliseconds> limit;
    if (kind.toolCall) limit = ToolCallExchangeLimit(opts.timeout, shared.approvalTimeout.load());
    std::optional<int64_t> announced;
    auto reply = forwardToGateway(base::Context::Background(), client, serverId, headers(), line, limit, &announced);
    NoteTimeout(shared, announced);
    if (reply && kind.initialize && !shared.initialized.load()) {
      {
        std::lock_guard lk(shared.mu);
        shared.savedInitialize = std::string(line);
      }
      shared.initialized.store(true);
    }
    if (!reply) {
      (void)base::WriteAll(opts.out, jsonRPCErrorLine(line, reply.error()));
      continue;
    }
    if (!*reply) continue;  // 204: a notification
    std::string& body = **reply;
    if (body.empty() || body.back() != '\n') body += '\n';
    (void)base::WriteAll(opts.out, body);
  }
}

void RunProxy(const std::vector<std::string>& args, const std::string& version) {
  RunOptions opts;
  opts.args = args;
  opts.version = version;
  int code = Run(opts);
  if (code != 0) std::exit(code);
}

}  // namespace corvd::shim
