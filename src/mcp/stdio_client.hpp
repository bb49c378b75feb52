#pragma once
// A client transport to a server that runs as a child program: newline-delimited JSON-RPC on
// its standard input and output. Its standard error is drained all the time so that it never
// blocks on a full pipe; closing waits a bounded time after closing its input, then (given a
// grace) asks its process group to end, then kills it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/read_role.hpp"
#include "mcp/transport.hpp"

namespace corvd::mcp {

struct StdioClientOptions {
  std::string command;
  std::vector<std::string> args;
  // Added to (and overriding) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::string dir;  // working folder; empty keeps ours
  // How long Close waits for the program to end after its input closed, before killing it.
  std::chrono::milliseconds closeTimeout{5000};
  // Then, when not zero, how long it has to end after being asked to (SIGTERM) before it is
  // killed: a program that writes a cache can leave it whole.
  std::chrono::milliseconds termGrace{0};
  std::size_t maxLineBytes = 64u << 20;
  // Each line the program writes to standard error; without it the lines are dropped.
  std::function<void(std::string_view)> onStderr;
};

class StdioClientTransport : public ClientTransport {
 public:
  explicit StdioClientTransport(StdioClientOptions options);
  ~StdioClientTransport() override;

  // Starts the program. Fails when it cannot be started.
  base::Status Start(const base::Context& ctx, TransportHandlers handlers) override;
  base::Status Send(const base::Context& ctx, const Message& msg) override;
  base::Status Close() override;

  // The program's process id (-1 before Start).
  pid_t Pid() const;

  bool AwaitOnCaller(const base::Context& ctx, const std::function<bool()>& done) override;

 private:
  // Reads up to the next message and delivers it.
  ReadRole::Step ReadOne(const base::Context& ctx);
  void DrainStderr();
  void Closed(const base::Error& err);

  StdioClientOptions options_;
  std::unique_ptr<base::Process> process_;
  TransportHandlers handlers_;
  base::Context readCtx_ = base::Context::Background();
  base::CancelFunc stopReading_;
  std::mutex writeMu_;
  std::mutex closeMu_;
  std::atomic<bool> closing_{false};
  std::once_flag closedOnce_;
  std::unique_ptr<LineReader> stdout_;
  std::unique_ptr<ReadRole> role_;
  std::thread stderrReader_;
};

}  // namespace corvd::mcp
