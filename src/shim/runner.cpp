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
#include <variant>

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

// Who the shim is for and where the daemon is, from its flags and environment.
struct Settings {
  std::string serverId;
  std::string token;
  std::string gatewayURL;
  Transport transport;
};

// The settings, or the exit status when the run ends here (a flag error, -version, a missing
// server id or daemon address).
std::variant<Settings, int> ReadSettings(const RunOptions& opts, const ErrLog& log, const EnvFn& env) {
  auto errLine = [&log](std::string_view l) { log.Line(l); };
  base::FlagSet flags("shim");
  bool& showVersion = flags.Bool("version", false, "Print version to stderr and exit");
  std::string& serverFlag = flags.String("server", "", "Server ID \u2014 overrides CORVD_SERVER_ID env var");
  if (auto outcome = flags.Parse(opts.args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);
  if (showVersion) {
    log.Line("corvd shim " + opts.version);
    return 0;
  }
  Settings s;
  s.gatewayURL = envWithFallback(env, "CORVD_GATEWAY_URL", "QUILLMERE_GATEWAY_URL", errLine);
  s.serverId = envWithFallback(env, "CORVD_SERVER_ID", "QUILLMERE_SERVER_ID", errLine);
  s.token = envWithFallback(env, "CORVD_TOKEN", "QUILLMERE_TOKEN", errLine);
  if (!serverFlag.empty()) s.serverId = serverFlag;
  if (s.serverId.empty()) {
    log.Record("ERROR", "CORVD_SERVER_ID is required");
    return 1;
  }
  s.transport = DetectTransport(s.gatewayURL, env, opts.daemonSocket ? opts.daemonSocket : socketpath::Resolve);
  if (s.transport.network == "unix") {
    log.Record("INFO", "shim: using unix socket transport", {{"socket", s.transport.socketPath}});
    s.gatewayURL = s.transport.url;
  } else if (s.gatewayURL.empty()) {
    log.Record("ERROR", "CORVD_GATEWAY_URL is required (no unix socket found)");
    return 1;
  }
  return s;
}

// The relay of one run: one thread, one poll loop. Standard input is read only while no
// exchange with the daemon runs (a line waits in the pipe meanwhile, as it would for the reply
// before it), and the keep-alive goes between lines on the same connection. The daemon never
// ends a session with a request in flight, so a long call needs no heartbeat beside it.
class Relay {
 public:
  Relay(const RunOptions& opts, const ErrLog& log, EnvFn env, Settings s)
      : opts_(opts),
        log_(log),
        env_(std::move(env)),
        s_(std::move(s)),
        pwd_(opts.workDir.empty() ? CurrentDir() : opts.workDir),
        sessionId_(base::NewUUIDv4()),
        link_(s_.transport.network, s_.gatewayURL, s_.transport.socketPath),
        gatewayAt_(s_.transport.network == "unix" ? s_.transport.socketPath : tcpAddr(s_.gatewayURL)),
        lines_(opts.in, kMaxLineBytes),
        agentPath_("/agent/" + s_.serverId) {}

  int Run() {
    log_.Record("INFO", "corvd shim starting",
                {{"version", opts_.version},
                 {"serverID", s_.serverId},
                 {"sessionID", sessionId_},
                 {"gatewayURL", s_.gatewayURL}});
    link_.Start("GET", "/api/shim/config/" + s_.serverId, {}, {}, opts_.timeout, opts_.timeout);
    pending_ = Pending::Config;
    for (;;) {
      if (auto code = StartNext()) return *code;
      if (!link_.Done()) {
        // Else the exchange ended as it started (a kept connection answered at once, or failed).
        const Waited w = Wait();
        if (w.code) return *w.code;
        if (w.again || !link_.Done()) continue;
      }
      if (auto code = Finish(link_.Take())) return *code;
    }
  }

 private:
  enum class Pending { None, Config, KeepAlive, Reinit, Line, End };
  struct Waited {
    std::optional<int> code;  // the run ends with it
    bool again = false;       // back to the top of the loop
  };

  // The agent headers; the exec session is read anew for every request.
  const std::string& Headers(bool message) {
    headerLines_.clear();
    AppendAgentHeaders(headerLines_, ShimHeaders{sessionId_, pwd_, s_.token, env_("CORVD_EXEC_SESSION_ID")}, message);
    return headerLines_;
  }

  void EndSession() {
    link_.Start("DELETE", agentPath_, Headers(false), {}, kEndSessionTimeout, kEndSessionTimeout);
    pending_ = Pending::End;
  }

  // With no exchange running: the keep-alive when it is due, else the next line of input, else
  // the end of the session when input ended. An exit status when input failed.
  std::optional<int> StartNext() {
    while (pending_ == Pending::None) {
      if (DaemonLink::Clock::now() >= nextBeat_) {
        link_.Start("POST", agentPath_ + (savedInitialize_.empty() ? "/ping" : "/heartbeat"), Headers(false), {},
                    opts_.timeout, opts_.timeout);
        pending_ = Pending::KeepAlive;
        break;
      }
      auto next = lines_.Buffered();
      if (!next) {
        if (lines_.Error()) {
          log_.Record("ERROR", "stdin scanner error", {{"error", lines_.Error()->Message()}});
          return 1;
        }
        // The client is gone: end the daemon's session, which frees its upstream at once.
        // A daemon that cannot be reached ends it later, when the heartbeats stay away.
        if (lines_.AtEnd()) EndSession();
        break;
      }
      line_ = *next;
      if (base::TrimSpace(line_).empty()) continue;
      kind_ = Inspect(line_);
      if (cfg_.routingMode == "audited" && !cfg_.workerURL.empty()) {
        auto st = forwardToWorker(cfg_.workerURL, teamToken_, line_);
        log_.Record("WARN", "shim: audited worker forward failed", {{"error", st ? "" : st.error().Message()}});
        (void)base::WriteAll(opts_.out, kAuditedUnavailableLine);
        continue;
      }
      const auto limit = kind_.toolCall ? ToolCallExchangeLimit(opts_.timeout, approvalTimeout_) : opts_.timeout;
      link_.Start("POST", agentPath_, Headers(true), line_, opts_.timeout, limit);
      pending_ = Pending::Line;
    }
    return std::nullopt;
  }

  // One poll over the exchange, standard input (while no exchange runs) and the stop signals.
  Waited Wait() {
    pollfd fds[3] = {
        link_.PollFor(), {pending_ == Pending::None ? opts_.in : -1, POLLIN, 0}, {opts_.stopFd, POLLIN, 0}};
    const auto now = DaemonLink::Clock::now();
    const auto until = pending_ == Pending::None ? nextBeat_ : link_.Deadline();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int n = ::poll(
        fds, 3,
        until == DaemonLink::Clock::time_point::max() ? -1 : static_cast<int>(std::clamp<int64_t>(wait, 0, 1 << 30)));
    if (n < 0 && errno != EINTR) {
      log_.Record("ERROR", "shim: poll failed", {{"error", base::ErrnoText(errno)}});
      return {1};
    }
    if (n < 0) return {std::nullopt, true};
    if (fds[2].revents != 0) {
      if (const int sig = TakeStopSignal(opts_.stopFd); sig != 0) {
        // A second signal while the session ends does not wait for it.
        if (pending_ == Pending::End) return {128 + sig};
        // As at the end of input: the daemon ends the session and frees its upstream now,
        // instead of when the heartbeats stay away. A call in flight is dropped (the daemon
        // sees the hang-up).
        endedBy_ = sig;
        link_.Abandon();
        EndSession();
        return {std::nullopt, true};
      }
    }
    link_.Advance(fds[0].revents);
    if (fds[1].revents) lines_.ReadMore();
    return {};
  }

  // What the ended exchange's reply means for its kind; an exit status when the run ends.
  std::optional<int> Finish(base::Result<LinkReply> reply) {
    if (reply && reply->approvalTimeoutSeconds) approvalTimeout_ = *reply->approvalTimeoutSeconds;
    switch (std::exchange(pending_, Pending::None)) {
      case Pending::Config:
        cfg_ = ShimConfigFrom(reply ? nullptr : &reply.error(), reply ? reply->status : 0,
                              reply ? reply->body : std::string_view(), [this](std::string_view l) { log_.Line(l); });
        log_.Record("INFO", "shim: routing mode", {{"routing_mode", cfg_.routingMode}, {"worker_url", cfg_.workerURL}});
        teamToken_ = readTeamToken(teamConfigPath(env_));
        break;
      case Pending::KeepAlive:
        nextBeat_ = DaemonLink::Clock::now() + opts_.keepAlive;
        if (savedInitialize_.empty() || !reply || reply->status != 410) break;
        log_.Record("INFO", "shim: gateway restarted, re-initializing session");
        // The client never sees this reply.
        link_.Start("POST", agentPath_, Headers(true), savedInitialize_, opts_.timeout, opts_.timeout);
        pending_ = Pending::Reinit;
        break;
      case Pending::Reinit:
        nextBeat_ = DaemonLink::Clock::now() + opts_.keepAlive;
        break;
      case Pending::Line:
        AnswerLine(reply);
        break;
      case Pending::End:
        return endedBy_ != 0 ? 128 + endedBy_ : 0;
      case Pending::None:
        break;
    }
    return std::nullopt;
  }

  // The client's answer to its line: the daemon's reply, or a JSON-RPC error naming the failure.
  void AnswerLine(const base::Result<LinkReply>& reply) {
    if (!reply) {
      // A daemon that is not running may be one that cannot start: its store says so.
      std::string note;
      if (base::Contains(reply.error().Message(), "connection refused"))
        note = damagedStoreNote(storePath(env_), opts_.newestSchema);
      (void)base::WriteAll(opts_.out, jsonRPCErrorLine(line_, reply.error(), gatewayAt_, note));
      return;
    }
    if (reply->status != 200 && reply->status != 204) {
      (void)base::WriteAll(
          opts_.out,
          jsonRPCErrorLine(line_, base::Error(fmt::format("gateway returned {}: {}", reply->status, reply->body)),
                           gatewayAt_));
      return;
    }
    if (kind_.initialize && savedInitialize_.empty()) savedInitialize_ = std::string(line_);
    if (reply->status == 204) return;  // a notification
    (void)WriteLine(opts_.out, reply->body);
  }

  const RunOptions& opts_;
  const ErrLog& log_;
  const EnvFn env_;
  const Settings s_;
  const std::string pwd_;
  const std::string sessionId_;
  DaemonLink link_;
  const std::string gatewayAt_;  // where the daemon is reached, for the error lines that name it
  LineReader lines_;
  const std::string agentPath_;
  std::string headerLines_;

  Pending pending_ = Pending::None;
  ShimConfig cfg_;
  int endedBy_ = 0;  // the signal that asked the shim to end
  std::string teamToken_;
  std::string savedInitialize_;  // the first initialize that succeeded
  int64_t approvalTimeout_ = kDefaultApprovalTimeoutSeconds;
  DaemonLink::Clock::time_point nextBeat_ = DaemonLink::Clock::now();  // the first keep-alive goes at once
  std::string_view line_;                                              // the line of the running exchange
  ParsedLine kind_;
};

}  // namespace

std::chrono::milliseconds ToolCallExchangeLimit(std::chrono::milliseconds timeout, int64_t approvalTimeoutSeconds) {
  return timeout + std::chrono::seconds(std::max<int64_t>(approvalTimeoutSeconds, 0));
}

int Run(const RunOptions& opts) {
  const ErrLog log(opts.err);
  const EnvFn env = opts.env ? opts.env : ProcessEnv();
  auto settings = ReadSettings(opts, log, env);
  if (const int* code = std::get_if<int>(&settings)) return *code;
  return Relay(opts, log, env, std::move(std::get<Settings>(settings))).Run();
}

void RunProxy(const std::vector<std::string>& args, const std::string& version, int64_t newestSchema) {
  RunOptions opts;
  opts.args = args;
  opts.version = version;
  opts.newestSchema = newestSchema;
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
