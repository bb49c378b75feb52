#pragma once
// Helpers of the interop tests: where the pinned npm peers and the fixture server are, and a
// child process whose output lines the test can wait for. Every child is killed (with its
// process group) when the test lets go of it.
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace corvd::mcp::testing {

std::string SourceDir();
std::string NodeModules();
// Empty when node or the npm peers are missing; else why.
std::string PeersMissing();
std::string EverythingMain();
std::string SdkClientScript();
// The SDK client that speaks to a server through the shim.
std::string SdkShimClientScript();
std::string LoopbackPreload();
std::string FixtureServer();

// The string at pointer ("/text", "/error/message") of a peer's answer. An answer without one
// fails the test showing what came, and context (the peer's stderr, say); "" comes back.
std::string AnswerString(const boost::json::value& answer, std::string_view pointer, std::string_view context = {});

class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(std::vector<std::string> argv,
                                                    std::vector<std::pair<std::string, std::string>> env = {});
  ~Child();

  // The next line on standard output; nullopt when none arrives in time or the output ended.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next standard output line parsed as JSON (null when there is none or it is no JSON).
  boost::json::value NextJson(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The text after prefix on the first standard-error line that starts with it.
  std::optional<std::string> WaitStderr(std::string_view prefix,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Stderr() const;
  void Kill();
  pid_t Pid() const { return proc_->Pid(); }

 private:
  Child() = default;
  void Pump(int fd, bool isErr);

  std::unique_ptr<base::Process> proc_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  std::vector<std::string> err_;
  bool outEnded_ = false;
  std::thread outThread_, errThread_;
};

}  // namespace corvd::mcp::testing
