#pragma once
// Runs the built corvd program with a chosen HOME and captures its standard error.
#include <sys/wait.h>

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
};

inline std::string CorvdBinary() {
  return BinaryDir() + "/src/cmd/corvd/corvd";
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

// program may be a path other than the corvd binary (a symlink to it).
inline RunResult RunCorvd(const std::filesystem::path& home, const std::string& args,
                          const std::string& program = CorvdBinary()) {
  auto errFile = home / ".stderr.txt";
  std::string cmd = "env -u XDG_RUNTIME_DIR HOME=" + ShellQuote(home.string()) + " " + ShellQuote(program) + " " +
                    args + " </dev/null 2>" + ShellQuote(errFile.string()) + " >/dev/null";
  int rc = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream in(errFile);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  std::filesystem::remove(errFile);
  return r;
}

inline std::filesystem::path MakeHome(const std::string& tag) {
  auto d = std::filesystem::temp_directory_path() / ("corvd-home-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

}  // namespace corvd::testing
