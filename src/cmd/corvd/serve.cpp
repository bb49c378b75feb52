#include "cmd/corvd/serve.hpp"

#include <cstdio>
#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "cmd/corvd/datadir.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {
namespace {

constexpr int64_t kLogMaxBytes = 10 * 1024 * 1024;
constexpr int kLogBackups = 2;

}  // namespace

int RunDaemon(const DaemonFlags&) {
  auto home = platform::HomeDir();
  if (!home) {
    base::log::Printf("corvd: could not determine home directory: {}", home.error().Message());
    return 1;
  }
  std::string dataDir = (fs::path(*home) / ".corvd").string();
  if (auto st = base::MkdirAll(dataDir, 0700); !st) {
    base::log::Printf("corvd: create data dir: {}", st.error().Message());
    return 1;
  }
  std::string lockPath = (fs::path(dataDir) / "corvd.lock").string();
  std::string portPath = (fs::path(dataDir) / "corvd.port").string();

  auto release = acquireSingletonLock(lockPath);
  if (!release) {
    std::string port = ReadPortFile(portPath);
    if (!port.empty()) {
      std::fprintf(stderr, "corvd %s listening on http://localhost:%s/\n", CORVD_VERSION, port.c_str());
      std::fprintf(stderr, "corvd: already running on port %s — exiting\n", port.c_str());
      return 0;
    }
    base::log::Printf("corvd: another instance is already running (lock: {})", lockPath);
    return 1;
  }
  struct Unlock {
    std::function<void()> fn;
    ~Unlock() { fn(); }
  } unlock{*release};

  if (auto st = base::log::AddFile((fs::path(dataDir) / "corvd.log").string(), kLogMaxBytes, kLogBackups); !st) {
    base::log::Printf("corvd: log file unavailable (non-fatal): {}", st.error().Message());
  }
  base::log::Line("corvd: daemon start-up is not available yet");
  base::log::CloseFile();
  return 1;
}

}  // namespace corvd::cmd
