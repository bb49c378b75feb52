/*
 * Locates the programs the interop tests talk to, checks that they can run, and runs them as child
 * processes. Tests ask PeersMissing first and then use Child::Start, which launches two threads
 * that sort the child's output into line queues. The test thread takes lines from those queues
 * through NextLine, NextJson and WaitStderr, with one mutex and one condition variable shared by
 * all. Destroying a Child kills the process and joins both threads.
 */
#include "peers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "mcp/line_reader.hpp"

namespace corvd::mcp::testing {

std::string SourceDir() {
  // A variable that is set but empty is ignored, and the path compiled into the test applies.
  if (const char* d = std::getenv("CORVD_SOURCE_DIR"); d && *d) return d;
  return CORVD_TEST_SOURCE_DIR;
}

std::string NodeModules() {
  return SourceDir() + "/tests/node_modules";
}
std::string EverythingMain() {
  return NodeModules() + "/@modelcontextprotocol/server-everything/dist/index.js";
}
std::string SdkClientScript() {
  return SourceDir() + "/tests/fixtures/mcp/sdk_client.mjs";
}
std::string SdkShimClientScript() {
  return SourceDir() + "/tests/fixtures/mcp/sdk_shim_client.mjs";
}
std::string LoopbackPreload() {
  return SourceDir() + "/tests/fixtures/mcp/loopback.cjs";
}
std::string FixtureServer() {
  return CORVD_MCP_FIXTURE_SERVER;
}

// The error code overload gives null for a missing path instead of throwing. A missing or
// non-string value is recorded as a test failure, and the caller goes on with an empty string.
std::string AnswerString(const boost::json::value& answer, std::string_view pointer, std::string_view context) {
  boost::system::error_code ec;
  if (const auto* v = answer.find_pointer(pointer, ec); v && v->is_string()) return std::string(v->as_string());
  ADD_FAILURE() << "the peer's answer has no string at " << pointer << "; it came as: " << base::json::Marshal(answer)
                << (context.empty() ? "" : "\n") << context;
  return {};
}

namespace {

// The oldest Node the peers run on, from the lock scripts/setup reads.
std::string NodeMinimum() {
  // If the file cannot be opened, the loop does not run and the result is "0", which any reported
  // version satisfies.
  std::ifstream lock(SourceDir() + "/scripts/node.lock");
  std::string word, value;
  for (std::string line; std::getline(lock, line);) {
    std::istringstream in(line);
    if (in >> word >> value && word == "minimum") return value;
  }
  return "0";
}

// "20.20.2" -> {20, 20, 2}; what is not a number counts as 0.
std::vector<int> VersionParts(std::string_view v) {
  std::vector<int> parts;
  for (const auto& p : base::Split(v, ".")) parts.push_back(std::atoi(p.c_str()));
  return parts;
}

// Empty when the node on the path is the lock's minimum or newer; else what it is.
std::string NodeTooOld() {
  base::ProcessOptions po;
  po.argv = {"node", "-p", "process.versions.node"};
  po.stdinMode = base::Stdio::Null;
  po.stdoutMode = base::Stdio::Pipe;
  po.stderrMode = base::Stdio::Null;
  auto proc = base::Process::Start(po);
  if (!proc) return "node does not start: " + proc.error().Message();
  auto out = (*proc)->Communicate();
  (void)(*proc)->Wait();
  const std::string have = out ? std::string(base::TrimSpace(out->out)) : std::string();
  const std::string want = NodeMinimum();
  // The parts compare as numbers from left to right: 20.9.0 is {20, 9, 0} and is older than {20,
  // 10, 0}, where plain text would order them the other way. Output that could not be read leaves
  // the version empty and counts as too old.
  if (!have.empty() && VersionParts(have) >= VersionParts(want)) return {};
  return "node " + (have.empty() ? std::string("(no version)") : have) + " is older than the " + want +
         " the npm peers need (run scripts/setup, which installs a pinned Node into .tools/node)";
}

}  // namespace

// Returns an empty string when everything is in place, otherwise a reason for the test to print.
std::string PeersMissing() {
  struct stat st {};
  if (!base::LookPath("node")) return "node is not installed (run scripts/setup)";
  // Static, so node is started for this check once per test process, and only after it was found
  // on the path.
  static const std::string tooOld = NodeTooOld();
  if (!tooOld.empty()) return tooOld;
  for (const std::string& p : {EverythingMain(), NodeModules() + "/@modelcontextprotocol/sdk/package.json"}) {
    if (stat(p.c_str(), &st) != 0) return p + " is missing (run scripts/setup, which runs npm ci in tests/)";
  }
  return {};
}

base::Result<std::unique_ptr<Child>> Child::Start(std::vector<std::string> argv,
                                                  std::vector<std::pair<std::string, std::string>> env) {
  base::ProcessOptions po;
  po.argv = std::move(argv);
  po.env = std::move(env);
  po.stdinMode = base::Stdio::Null;
  po.stdoutMode = base::Stdio::Pipe;
  po.stderrMode = base::Stdio::Pipe;
  auto proc = base::Process::Start(po);
  if (!proc) return std::unexpected(proc.error());
  std::unique_ptr<Child> c(new Child());
  c->proc_ = std::move(*proc);
  // Both pipes are read all the time, so the child does not stall on a full one. The threads start
  // only once proc_ is set, and their raw pointer stays valid because the destructor joins them.
  c->outThread_ = std::thread([p = c.get()] { p->Pump(p->proc_->StdoutFd(), false); });
  c->errThread_ = std::thread([p = c.get()] { p->Pump(p->proc_->StderrFd(), true); });
  return c;
}

Child::~Child() {
  // Kill comes first: the pump threads finish when their pipes end, so joining a running child's
  // threads would block.
  Kill();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

void Child::Kill() {
  (void)proc_->Kill();
  (void)proc_->Wait();
}

void Child::Pump(int fd, bool isErr) {
  LineReader reader(fd, 64 << 20);
  std::string line;
  while (reader.Next(base::Context::Background(), line) == LineReader::Outcome::Line) {
    std::lock_guard lk(mu_);
    (isErr ? err_.emplace_back(line) : out_.emplace_back(line));
    // Wakes all waiters because they share one condition variable while waiting for different
    // things.
    cv_.notify_all();
  }
  std::lock_guard lk(mu_);
  if (!isErr) outEnded_ = true;
  cv_.notify_all();
}

std::optional<std::string> Child::NextLine(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Lines still queued when the output ends are handed out first; after that the result is nullopt
  // at once, without waiting for the timeout.
  if (!cv_.wait_for(lk, timeout, [&] { return !out_.empty() || outEnded_; }) || out_.empty()) return std::nullopt;
  std::string l = std::move(out_.front());
  out_.pop_front();
  return l;
}

boost::json::value Child::NextJson(std::chrono::milliseconds timeout) {
  // One deadline covers the whole search, so skipped lines do not extend it: with 10 s allowed and
  // a log line after 4 s, the next wait gets 6 s.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto line = NextLine(left);
    if (!line) return nullptr;
    // Servers may log on standard output; the scripts' lines are JSON objects.
    if (line->empty() || (*line)[0] != '{') continue;
    auto v = base::json::Parse(*line);
    if (v) return *v;
  }
}

std::optional<std::string> Child::WaitStderr(std::string_view prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<std::string> found;
  // Scans from the first line each time and removes nothing, so a line printed before the call is
  // found too and still appears in Stderr(). For the prefix "CORVD_TEST_PORT=" the line
  // "CORVD_TEST_PORT=4321" gives "4321".
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : err_) {
      if (l.starts_with(prefix)) {
        found = l.substr(prefix.size());
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string Child::Stderr() const {
  std::lock_guard lk(mu_);
  std::string all;
  for (const auto& l : err_) all += l + "\n";
  return all;
}

}  // namespace corvd::mcp::testing
