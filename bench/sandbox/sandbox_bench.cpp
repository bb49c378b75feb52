// Launch time of `true` in the exec sandbox (bwrap, then _sandbox-init with Landlock and
// seccomp) against starting `true` directly, and a session's start and end with and without
// the read-only folders, and with a relayed terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/client_files.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/session_paths.hpp"

namespace corvd {
namespace {

void Run(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    base::ProcessOptions o;
    o.argv = argv;
    o.env = {{"CORVD_SANDBOX_ALLOW_PARTIAL", ""}};
    auto p = base::Process::Start(o);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    auto st = (*p)->Wait();
    if (!st || !st->Success()) {
      state.SkipWithError("the run failed");
      return;
    }
  }
}

void BM_TrueDirect(benchmark::State& state) {
  Run(state, {"true"});
}

// bwrap without the descriptors the launcher hands it (its start report, its hold, the machine id).
std::vector<std::string> WithoutLauncherFds(const std::vector<std::string>& a) {
  std::vector<std::string> out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--info-fd" || a[i] == "--block-fd") {
      ++i;
      continue;
    }
    if (a[i] == "--ro-bind-data") {
      i += 2;
      continue;
    }
    out.push_back(a[i]);
  }
  return out;
}

void BM_TrueInSandbox(benchmark::State& state) {
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) return state.SkipWithError("bwrap not installed");
  char cwd[4096];
  sandbox::Confinement c;
  c.writable = {::getcwd(cwd, sizeof cwd)};
  c.guardSockets = false;  // the guard needs the launcher; socket_guard_bench measures it
  std::vector<std::string> argv = {*bwrap};
  auto a = WithoutLauncherFds(sandbox::BwrapArgs(CORVD_PROGRAM, "true", {}, cwd, c));
  argv.insert(argv.end(), a.begin(), a.end());
  Run(state, argv);
}

// A session's start and end as exec makes them: its confinement over a home and a git project,
// the watch of the protected files (placeholders made and taken away), and `true` in the
// sandbox; with the read-only folders and private caches (now) or with the client files and
// governance file alone (before).
struct SessionFixture {
  std::string root;
  sandbox::SessionPaths paths;
  SessionFixture() {
    char tmpl[] = "/tmp/sandbox-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    paths.home = root + "/home";
    paths.dataDir = paths.home + "/.corvd";
    paths.projectRoot = paths.gitRoot = paths.home + "/proj";
    for (const auto& d : {paths.projectRoot + "/.git/hooks", paths.home + "/.claude", paths.home + "/.gemini",
                          paths.home + "/.cache", paths.dataDir})
      std::filesystem::create_directories(d);
    std::ofstream(paths.projectRoot + "/.git/config") << "[core]\n";
  }
  ~SessionFixture() { std::filesystem::remove_all(root); }
};

void RunSession(benchmark::State& state, bool now, bool terminal, bool cacheLayer = false) {
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) return state.SkipWithError("bwrap not installed");
  SessionFixture f;
  int m = -1, s = -1;
  if (terminal && ::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return state.SkipWithError("openpty failed");
  for (auto _ : state) {
    auto c = sandbox::SessionConfinement(f.paths);
    // The agent's terminal is the sandbox's own; _sandbox-init hands its main side out on a
    // socket the launcher gives it at TerminalFd (here only kept open, nothing relayed).
    if (terminal) c.terminalStreams = {STDIN_FILENO};
    c.guardSockets = false;  // the guard needs the launcher; socket_guard_bench measures it
    std::vector<std::string> files = c.readOnlyFiles, folders;
    if (now) {
      folders = c.readOnlyFolders;
      folders.insert(folders.end(), c.privateFolders.begin(), c.privateFolders.end());
    } else {
      c.readOnlyFolders.clear();
      c.privateFolders.clear();
      std::erase_if(c.readOnlyFiles, [](const auto& p) { return p.ends_with("/.git/config"); });
      files = c.readOnlyFiles;
    }
    auto watch = sandbox::ClientFileWatch::Start(files, c.writable, folders);
    base::ProcessOptions o;
    o.argv = {*bwrap};
    const std::string layer = f.root + "/layer";
    if (cacheLayer) {
      // The session's layer over ~/.cache: made, mounted in a namespace of its own, removed.
      std::filesystem::create_directories(layer);
      for (auto& cache : c.caches) cache.layer = layer + "/" + base::Base(cache.folder);
      o.argv = sandbox::CachePrepArgs(CORVD_PROGRAM, c, *bwrap);
    }
    auto a = WithoutLauncherFds(sandbox::BwrapArgs(CORVD_PROGRAM, "true", {}, f.paths.projectRoot, c));
    o.argv.insert(o.argv.end(), a.begin(), a.end());
    o.env = {{"CORVD_SANDBOX_ALLOW_PARTIAL", ""}};
    base::UniqueFd ours, theirs, filler;
    if (terminal) {
      o.stdinMode = base::Stdio::Fd;
      o.stdinFd = s;
      int t[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, t) != 0) return state.SkipWithError("socketpair failed");
      ours.Reset(t[0]);
      theirs.Reset(t[1]);
      filler.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      for (int fd = 3; fd < sandbox::TerminalFd(c); ++fd) o.extraFds.push_back(filler.Get());
      o.extraFds.push_back(theirs.Get());
    }
    auto p = base::Process::Start(o);
    if (!p) return state.SkipWithError(p.error().Message().c_str());
    auto st = (*p)->Wait();
    (void)watch.Finish(false);
    if (cacheLayer) sandbox::RemoveLayer(layer);
    if (!st || !st->Success()) return state.SkipWithError("the run failed");
  }
  if (m >= 0) ::close(m), ::close(s);
}

void BM_SessionBefore(benchmark::State& state) {
  RunSession(state, false, false);
}
void BM_SessionNow(benchmark::State& state) {
  RunSession(state, true, false);
}
void BM_SessionNowWithRelayedTerminal(benchmark::State& state) {
  RunSession(state, true, true);
}
// The same with ~/.cache layered for the session (the extra step before bwrap).
void BM_SessionNowWithCacheLayer(benchmark::State& state) {
  RunSession(state, true, false, true);
}

// The confinement's search for git repositories below the writable folders: a project of
// state.range(0) folders (a dependency tree) with two nested repositories, against none.
void BM_ConfinementOfAProject(benchmark::State& state) {
  SessionFixture f;
  const auto folders = state.range(0);
  for (int64_t i = 0; i < folders; ++i)
    std::filesystem::create_directories(f.paths.projectRoot + "/node_modules/p" + std::to_string(i / 50) + "/d" +
                                        std::to_string(i % 50));
  if (folders > 0)
    for (const char* r : {"/vendor/a/.git/hooks", "/vendor/b/.git/hooks"})
      std::filesystem::create_directories(f.paths.projectRoot + r);
  for (auto _ : state) benchmark::DoNotOptimize(sandbox::SessionConfinement(f.paths));
  state.counters["folders"] = static_cast<double>(folders);
}

BENCHMARK(BM_TrueDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrueInSandbox)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionBefore)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionNow)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionNowWithRelayedTerminal)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionNowWithCacheLayer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfinementOfAProject)->Arg(0)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvd
