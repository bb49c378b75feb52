#include "base/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/rotating_file.hpp"

namespace corvd::base::log {
namespace {

struct State {
  std::mutex mu;
  std::unique_ptr<RotatingFile> file;
  bool stderrOn = true;
};

State& S() {
  static State* s = new State();  // used until process exit, also from late threads
  return *s;
}

}  // namespace

void Line(std::string_view line) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.stderrOn) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (s.file) (void)s.file->Write(text);
}

Status AddFile(const std::string& path, int64_t maxBytes, int maxBackups) {
  auto f = std::make_unique<RotatingFile>(path, maxBytes, maxBackups);
  if (auto st = f->Write(""); !st) return st;  // creates the file with its mode now
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.file = std::move(f);
  return {};
}

void CloseFile() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.file.reset();
}

void SetStderrEnabled(bool enabled) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.stderrOn = enabled;
}

}  // namespace corvd::base::log
