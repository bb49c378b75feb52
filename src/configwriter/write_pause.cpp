/*
 * Lets a test hold a file writer at a chosen moment. PauseForTest gives the moment to the
 * in-process hook when one is set, and only otherwise consults the environment, where the pause is
 * a handshake through two files.
 */
#include "configwriter/write_pause.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.hpp"

namespace corvd::configwriter {
namespace {

std::mutex& HookLock() {
  static std::mutex mu;
  return mu;
}
WritePauseHook& Hook() {
  static WritePauseHook hook;
  return hook;
}

const char* EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The pause asked for through the environment; stops once in the process's life.
void PauseFromEnvironment(WritePause at, const std::string& path) {
  static std::atomic<bool> done{false};
  const std::string want = EnvOrEmpty("CORVD_TEST_PAUSE");
  if (want.empty() || done.load()) return;
  if (want != (at == WritePause::Replace ? "replace" : "written")) return;
  const std::string dir = EnvOrEmpty("CORVD_TEST_PAUSE_DIR");
  const std::string only = EnvOrEmpty("CORVD_TEST_PAUSE_PATH");
  if (dir.empty() || (!only.empty() && only != path)) return;
  // Writers on several threads can all pass the earlier check; the exchange lets one through. It
  // comes after the filters so that a call for another moment or path does not use up the single
  // pause.
  if (done.exchange(true)) return;
  const std::string paused = dir + "/paused", go = dir + "/go";
  (void)base::WriteFileAtomic(paused, path, 0600);
  struct stat st {};
  while (::stat(go.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::unlink(go.c_str());
  ::unlink(paused.c_str());
}

}  // namespace

WritePauseHook SetWritePauseHook(WritePauseHook hook) {
  std::lock_guard lk(HookLock());
  // After the swap the parameter holds the previous hook, which is what gets returned.
  std::swap(Hook(), hook);
  return hook;
}

void PauseForTest(WritePause at, const std::string& path) {
  WritePauseHook hook;
  {
    // The hook is copied under the lock but called outside it, so it may block or call
    // SetWritePauseHook without deadlock.
    std::lock_guard lk(HookLock());
    hook = Hook();
  }
  if (hook) {
    hook(at, path);
    return;
  }
  PauseFromEnvironment(at, path);
}

}  // namespace corvd::configwriter
