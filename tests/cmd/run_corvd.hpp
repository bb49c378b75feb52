#pragma once
// Runs the built corvd program with a chosen HOME and captures its standard error.
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace corvd::testing {

struct RunResult {
  int status = -1;
  std::string err;
  std::string out;
};

inline std::string CorvdBinary() {
  return BinaryDir() + "/bin/corvd";
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// program may be a path other than the corvd binary (a symlink to it). With a limit, a program
// still running after that many seconds is ended (status 124), so that a command that wrongly
// starts the daemon fails the test instead of hanging it.
inline RunResult RunCorvd(const std::filesystem::path& home, const std::string& args,
                          const std::string& program = CorvdBinary(), int limitSeconds = 0) {
  // Capture files of this run alone, so that runs may go side by side.
  static std::atomic<int> runs{0};
  const std::string capture = home.filename().string() + "." + std::to_string(runs++);
  auto errFile = home.parent_path() / (capture + ".stderr.txt");
  auto outFile = home.parent_path() / (capture + ".stdout.txt");
  std::string cmd = "env -u XDG_RUNTIME_DIR HOME=" + ShellQuote(home.string()) + " " +
                    (limitSeconds > 0 ? "timeout " + std::to_string(limitSeconds) + " " : "") + ShellQuote(program) +
                    " " + args + " </dev/null 2>" + ShellQuote(errFile.string()) + " >" + ShellQuote(outFile.string());
  int rc = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.err = Slurp(errFile);
  r.out = Slurp(outFile);
  std::filesystem::remove(errFile);
  std::filesystem::remove(outFile);
  return r;
}

inline std::filesystem::path MakeHome(const std::string& tag) {
  auto d = std::filesystem::temp_directory_path() / ("corvd-home-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

}  // namespace corvd::testing
