#include "shim/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

#include "base/fd.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "shim/daemon_link.hpp"
#include "shim/daemon_wire.hpp"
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

std::string CurrentDir() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "unknown";
  return std::string(buf.data());
}

struct ParsedLine {
  bool initialize = false;
  bool toolCall = false;
};

// The reply as one line: its body and, when it has none, a line feed, in one write.
base::Status WriteLine(int fd, std::string_view body) {
  const bool feed = body.empty() || body.back() != '\n';
  std::size_t done = 0;
  const std::size_t total = body.size() + (feed ? 1 : 0);
  while (done < total) {
    iovec iov[2];
    int n = 0;
    if (done < body.size()) iov[n++] = {const_cast<char*>(body.data()) + done, body.size() - done};
    if (feed) iov[n++] = {const_cast<char*>("\n"), 1};
    ssize_t w = ::writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail("write standard output: " + base::ErrnoText(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return base::Ok();
}

// The signal number waiting on the stop descriptor, 0 when none.
int TakeStopSignal(int fd) {
  unsigned char sig = 0;
  for (;;) {
    ssize_t n = ::read(fd, &sig, 1);
    if (n == 1) return sig;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

int g_stopWrite = -1;

void OnStopSignal(int sig) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  (void)!::write(g_stopWrite, &b, 1);
  errno = saved;
}

constexpr int kStopSignals[] = {SIGHUP, SIGTERM, SIGINT};

// Routes the ending signals to a pipe the relay loop polls; the read end, or -1.
int CatchStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_stopWrite = fds[1];
  for (int sig : kStopSignals) {
    struct sigaction old {};
    // A signal the shim was started to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
  return fds[0];
}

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

  DaemonLink link(transport.network, gatewayURL, transport.socketPath);
  // Where the daemon is reached, for the error lines that name it.
  const std::string gatewayAt = transport.network == "unix" ? transport.socketPath : tcpAddr(gatewayURL);
  LineReader lines(opts.in, kMaxLineBytes);
  const std::string agentPath = "/agent/" + serverId;
  std::string headerLines;
  auto headers = [&](bool message) -> const std::string& {
    // The exec session is read anew for every request.
    headerLines.clear();
    AppendAgentHeaders(headerLines, ShimHeaders{sessionId, pwd, token, env("CORVD_EXEC_SESSION_ID")}, message);
    return headerLines;
  };

  // One thread, one poll loop: standard input is read only while no exchange with the daemon
  // runs (a line waits in the pipe meanwhile, as it would for the reply before it), and the
  // keep-alive goes between lines on the same connection. The daemon never ends a session
  // with a request in flight, so a long call needs no heartbeat beside it.
  enum class Pending { None, Config, KeepAlive, Reinit, Line, End };
  Pending pending = Pending::Config;
  link.Start("GET", "/api/shim/config/" + serverId, {}, {}, opts.timeout, opts.timeout);

  ShimConfig cfg;
  int endedBy = 0;  // the signal that asked the shim to end
  std::string teamToken;
  std::string savedInitialize;  // the first initialize that succeeded
  int64_t approvalTimeout = kDefaultApprovalTimeoutSeconds;
  auto nextBeat = DaemonLink::Clock::now();  // the first keep-alive goes at once
  std::string_view line;                     // the line of the running exchange
  ParsedLine kind;

  auto note = [&](const base::Result<LinkReply>& r) {
    if (r && r->approvalTimeoutSeconds) approvalTimeout = *r->approvalTimeoutSeconds;
  };
  auto startKeepAlive = [&] {
    link.Start("POST", agentPath + (savedInitialize.empty() ? "/ping" : "/heartbeat"), headers(false), {}, opts.timeout,
               opts.timeout);
    pending = Pending::KeepAlive;
  };

  for (;;) {
    while (pending == Pending::None) {
      if (DaemonLink::Clock::now() >= nextBeat) {
        startKeepAlive();
        break;
      }
      auto next = lines.Buffered();
      if (!next) {
        if (lines.Error()) {
          log.Record("ERROR", "stdin scanner error", {{"error", lines.Error()->Message()}});
          return 1;
        }
        if (lines.AtEnd()) {
          // The client is gone: end the daemon's session, which frees its upstream at once.
          // A daemon that cannot be reached ends it later, when the heartbeats stay away.
          link.Start("DELETE", agentPath, headers(false), {}, kEndSessionTimeout, kEndSessionTimeout);
          pending = Pending::End;
        }
        break;
      }
      line = *next;
      if (base::TrimSpace(line).empty()) continue;
      kind = Inspect(line);
      if (cfg.routingMode == "audited" && !cfg.workerURL.empty()) {
        auto st = forwardToWorker(cfg.workerURL, teamToken, line);
        log.Record("WARN", "shim: audited worker forward failed", {{"error", st ? "" : st.error().Message()}});
        (void)base::WriteAll(opts.out, kAuditedUnavailableLine);
        continue;
      }
      const auto limit = kind.toolCall ? ToolCallExchangeLimit(opts.timeout, approvalTimeout) : opts.timeout;
      link.Start("POST", agentPath, headers(true), line, opts.timeout, limit);
      pending = Pending::Line;
    }
    if (link.Done()) {
      // The exchange ended as it started (a kept connection answered at once, or failed).
    } else {
      pollfd fds[3] = {link.PollFor(), {pending == Pending::None ? opts.in : -1, POLLIN, 0}, {opts.stopFd, POLLIN, 0}};
      const auto now = DaemonLink::Clock::now();
      const auto until = pending == Pending::None ? nextBeat : link.Deadline();
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      int n = ::poll(
          fds, 3,
          until == DaemonLink::Clock::time_point::max() ? -1 : static_cast<int>(std::clamp<int64_t>(wait, 0, 1 << 30)));
      if (n < 0 && errno != EINTR) {
        log.Record("ERROR", "shim: poll failed", {{"error", base::ErrnoText(errno)}});
        return 1;
      }
      if (n < 0) continue;
      if (fds[2].revents != 0) {
        if (const int sig = TakeStopSignal(opts.stopFd); sig != 0) {
          // A second signal while the session ends does not wait for it.
          if (pending == Pending::End) return 128 + sig;
          // As at the end of input: the daemon ends the session and frees its upstream now,
          // instead of when the heartbeats stay away. A call in flight is dropped (the
          // daemon sees the hang-up).
          endedBy = sig;
          link.Abandon();
          link.Start("DELETE", agentPath, headers(false), {}, kEndSessionTimeout, kEndSessionTimeout);
          pending = Pending::End;
          continue;
        }
      }
      link.Advance(fds[0].revents);
      if (fds[1].revents) lines.ReadMore();
      if (!link.Done()) continue;
    }

    auto reply = link.Take();
    note(reply);
    switch (std::exchange(pending, Pending::None)) {
      case Pending::Config:
        cfg = ShimConfigFrom(reply ? nullptr : &reply.error(), reply ? reply->status : 0,
                             reply ? reply->body : std::string_view(), errLine);
        log.Record("INFO", "shim: routing mode", {{"routing_mode", cfg.routingMode}, {"worker_url", cfg.workerURL}});
        teamToken = readTeamToken(teamConfigPath(env));
        break;
      case Pending::KeepAlive:
        nextBeat = DaemonLink::Clock::now() + opts.keepAlive;
        if (savedInitialize.empty() || !reply || reply->status != 410) break;
        log.Record("INFO", "shim: gateway restarted, re-initializing session");
        // The client never sees this reply.
        link.Start("POST", agentPath, headers(true), savedInitialize, opts.timeout, opts.timeout);
        pending = Pending::Reinit;
        break;
      case Pending::Reinit:
        nextBeat = DaemonLink::Clock::now() + opts.keepAlive;
        break;
      case Pending::Line:
        if (!reply) {
          (void)base::WriteAll(opts.out, jsonRPCErrorLine(line, reply.error(), gatewayAt));
          break;
        }
        if (reply->status != 200 && reply->status != 204) {
          (void)base::WriteAll(
              opts.out,
              jsonRPCErrorLine(line, base::Error(fmt::format("gateway returned {}: {}", reply->status, reply->body)),
                               gatewayAt));
          break;
        }
        if (kind.initialize && savedInitialize.empty()) savedInitialize = std::string(line);
        if (reply->status == 204) break;  // a notification
        (void)WriteLine(opts.out, reply->body);
        break;
      case Pending::End:
        return endedBy != 0 ? 128 + endedBy : 0;
      case Pending::None:
        break;
    }
  }
}

void RunProxy(const std::vector<std::string>& args, const std::string& version) {
  RunOptions opts;
  opts.args = args;
  opts.version = version;
  opts.stopFd = CatchStopSignals();
  int code = Run(opts);
  for (int sig : kStopSignals) {
    if (code != 128 + sig) continue;
    // The status a shell expects of a process ended by that signal.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  if (code != 0) std::exit(code);
}

}  // namespace corvd::shim
