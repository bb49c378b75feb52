#pragma once
// Starts the real corvd daemon with a temporary HOME and port 0, and talks to it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "http/client.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {

inline std::string CorvdPath() {
  return BinaryDir() + "/bin/corvd";
}

// The shim that rewired client entries launch.
inline std::string ShimPath() {
  return BinaryDir() + "/bin/corvd-shim";
}

class Daemon {
 public:
  Daemon(const std::string& home, std::vector<std::string> args = {"serve", "--port", "0", "--no-browser", "--no-tray"},
         std::vector<std::pair<std::string, std::string>> env = {}, const std::string& program = CorvdPath()) {
    base::ProcessOptions opts;
    opts.argv = {program};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    opts.stderrMode = base::Stdio::Pipe;
    opts.stdoutMode = base::Stdio::Null;
    auto p = base::Process::Start(opts);
    if (!p) return;
    proc_ = std::move(*p);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(proc_->StderrFd(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Daemon() {
    if (proc_ && !proc_->Exited()) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits for the listening line; returns the port, 0 when the daemon ended first or took too long.
  // A first start fills the catalogue from its snapshot, which several sanitizer builds starting
  // side by side take well over a minute to do.
  int WaitListening(std::chrono::seconds limit = std::chrono::seconds(180)) {
    std::unique_lock lk(mu_);
    const std::string marker = "listening on http://localhost:";
    cv_.wait_for(lk, limit, [&] { return eof_ || err_.find(marker) != std::string::npos; });
    auto pos = err_.find(marker);
    if (pos == std::string::npos) return 0;
    port_ = std::atoi(err_.c_str() + pos + marker.size());
    return port_;
  }
  // Waits until standard error holds text; false when the daemon ended first or took too long.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return eof_ || err_.find(text) != std::string::npos; }) &&
           err_.find(text) != std::string::npos;
  }
  // Waits for the process to end (after a signal or a fatal stop) and returns its exit code. A
  // fatal stop can come after the whole start-up, so the bound is the listener's.
  int WaitExit(std::chrono::seconds limit = std::chrono::seconds(180)) {
    auto st = proc_->WaitFor(limit);
    if (!st || !*st) return -1000;
    if (reader_.joinable()) reader_.join();
    return (*st)->code;
  }
  void Signal(int sig) { (void)proc_->Signal(sig); }
  std::string Stderr() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // True once the process has closed its standard error (it has ended).
  bool Ended() {
    std::lock_guard lk(mu_);
    return eof_;
  }
  int Port() const { return port_; }
  int Pid() const { return proc_ ? proc_->Pid() : 0; }
  bool Started() const { return proc_ != nullptr; }

 private:
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
  int port_ = 0;
};

// Stops the daemon (SIGTERM, then waits) when the test's scope ends, however it ends.
struct StopOnExit {
  Daemon& d;
  ~StopOnExit() {
    d.Signal(SIGTERM);
    d.WaitExit();
  }
};

struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;
};

inline Reply Call(int port, const std::string& method, const std::string& path, http::Headers headers = {},
                  std::string body = {}, const std::string& unixSocket = {},
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  http::ClientOptions opts;
  opts.timeout = timeout;
  // A longer limit covers connecting too: a loaded machine can take seconds to reach loopback.
  opts.connectTimeout = std::max(opts.connectTimeout, timeout);
  opts.unixSocketPath = unixSocket;
  http::Client client(opts);
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto r = client.Do(base::Context::Background(), req);
  if (!r) return {-1, r.error().Message(), {}};
  return {r->status, r->body, r->headers};
}

}  // namespace corvd::testing
