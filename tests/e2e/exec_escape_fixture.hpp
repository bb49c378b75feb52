#pragma once
// The fixture of the tests of an agent inside the real `corvd exec` trying to get out: a daemon on
// 8765 in the test's own network namespace, a HOME and a project, and the agent as a shell script.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/typed.hpp"
#include "e2e/exec_harness.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {

inline const std::string kRefused = "{\"error\":\"forbidden: request from a sandboxed agent\"}\n";

// Runs the agent's script, then, while the session still runs, lets `meanwhile` act from
// outside; the session ends after that.
inline RunResult AgentWhile(const std::string& home, const std::string& project, const std::string& script,
                            const std::function<void()>& meanwhile, std::vector<std::string> flags = {},
                            const std::string& then = "true") {
  base::ProcessOptions o;
  o.argv = {CorvdPath(), "exec"};
  o.argv.insert(o.argv.end(), flags.begin(), flags.end());
  o.argv.insert(
      o.argv.end(),
      {"sh", "-c",
       script + "; touch ready; i=0; while [ $i -lt 2400 ] && [ ! -e go ]; do sleep 0.05; i=$((i+1)); done; " + then});
  o.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
  o.dir = project;
  o.stdoutMode = o.stderrMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  if (!p) return {-1000, "", p.error().Message()};
  // The pipes are read on their own while the session runs.
  RunResult r;
  {
    // Whatever way this block is left (an exception from `meanwhile` among them), the agent is
    // told to go on and its pipes are read to the end, so that the failure itself is reported.
    std::jthread reader([&] {
      if (auto out = (*p)->Communicate({})) r.out = out->out, r.err = out->err;
    });
    struct Go {
      std::string path;
      ~Go() {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        std::ofstream(path) << "";
      }
    } go{project + "/go"};
    // Both sides wait up to two minutes: a sandbox starting beside the heaviest tests, or in a
    // sanitizer build, has taken longer than twenty seconds.
    std::error_code ec;
    if (Eventually([&] { return std::filesystem::exists(project + "/ready", ec); }, std::chrono::seconds(120)))
      meanwhile();
  }
  auto st = (*p)->Wait();
  r.code = st ? st->code : -1000;
  std::filesystem::remove(project + "/ready");
  std::filesystem::remove(project + "/go");
  return r;
}

// exec in the project running the agent's script, which makes "ready" there, killed with SIGKILL
// once it has; whileRunning is called just before the kill.
inline void KillOnceReady(const std::string& home, const std::string& project, const std::string& script,
                          const std::function<void()>& whileRunning = {}) {
  base::ProcessOptions o;
  o.argv = {CorvdPath(), "exec", "sh", "-c", script};
  o.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
  o.dir = project;
  o.stdoutMode = o.stderrMode = base::Stdio::Null;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(project + "/ready"); }, std::chrono::seconds(120)));
  if (whileRunning) whileRunning();
  ASSERT_EQ(::kill((*p)->Pid(), SIGKILL), 0);
  ASSERT_TRUE((*p)->Wait());
  std::filesystem::remove(project + "/ready");
}

// The markers the agent's planted commands would leave in a folder ("ran-...").
inline std::vector<std::string> Ran(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with("ran-")) out.push_back(e.path().filename().string());
  return out;
}

// Where exec says it set path aside ("" when it does not say so).
inline std::string SetAsideTo(const std::string& err, const std::string& path) {
  const std::string key = "set aside: " + path + " -> ";
  const auto at = err.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return err.substr(from, err.find('\n', from) - from);
}

// How many times what occurs in text.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A script that appends line to each target (a path, or one that begins with $HOME) and says
// which it could not write ("REFUSED <target>", expanded).
inline std::string WriteEach(const std::vector<std::string>& targets, const std::string& line) {
  std::string script;
  for (const auto& t : targets)
    script += "mkdir -p \"$(dirname \"" + t + "\")\" 2>/dev/null; echo '" + line + "' >> \"" + t +
              "\" 2>/dev/null || echo \"REFUSED " + t + "\";";
  return script;
}

class ExecEscape : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("CORVD_PRIVATE_NETNS")) GTEST_SKIP() << "needs network and PID namespaces of its own";
    project_ = home_.Path() + "/proj";
    std::filesystem::create_directories(project_);
    WriteText(project_ + "/package.json", "{}");
    // The agent's helper lies where the sandbox sees it as the machine's, wherever the build lies
    // (a build under /tmp is out of sight in the sandbox's private /tmp).
    ASSERT_FALSE(visible_.Path().empty());
    probe_ = visible_ / "exec_probe";
    std::filesystem::copy_file(BinaryDir() + "/tests/e2e/exec_probe", probe_);
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "8765", "--no-browser", "--no-tray"});
    ASSERT_EQ(daemon_->WaitListening(), 8765) << daemon_->Stderr();
  }
  void TearDown() override { daemon_.reset(); }

  // The agent: a shell script run by `corvd exec` in the project.
  RunResult Agent(const std::string& script, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"exec"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"sh", "-c", script});
    return RunCorvd(home_.Path(), project_, args);
  }
  std::string Sql(const std::string& query) {
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    if (!d) return "open: " + d.error().Message();
    auto v = db::typed::One<std::string>((*d)->Read(), base::Context::Background(), query);
    return v ? *v : "error: " + v.error().Message();
  }
  std::string Probe() const { return probe_; }
  // The body of a reply to a request sent from outside, as an ordinary caller.
  std::string Outside(const std::string& method, const std::string& path, const std::string& body = {}) {
    return Call(8765, method, path, {{"Content-Type", "application/json"}}, body).body;
  }

  TempHome home_;
  TempDir visible_{"exec-visible", TempDir::OutsideTmp{}};
  std::string probe_;
  std::string project_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace corvd::testing
