#pragma once
// Running `corvd exec`, `corvd session` and `corvd restore-tools` as a user would: a temporary
// HOME, a project folder as the working folder, and the program's status and output.
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "e2e/daemon.hpp"
#include "support/files.hpp"

namespace corvd::testing {

struct RunResult {
  int code = -1000;
  std::string out, err;
};

// With terminalInput set, standard input is a pseudo-terminal that has been sent that text.
inline RunResult RunCorvd(const std::string& home, const std::string& dir, const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::string>> env = {}, const std::string& input = {},
                          std::optional<std::string> terminalInput = std::nullopt) {
  base::UniqueFd master, slave;
  if (terminalInput) {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return {-1000, "", "openpty failed"};
    master = base::UniqueFd(m);
    slave = base::UniqueFd(s);
    (void)!::write(m, terminalInput->data(), terminalInput->size());
  }
  base::ProcessOptions o;
  o.argv = {CorvdPath()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.dir = dir;
  o.stdinMode = terminalInput ? base::Stdio::Fd : base::Stdio::Pipe;
  o.stdinFd = slave.Get();
  o.stdoutMode = base::Stdio::Pipe;
  o.stderrMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  if (!p) return {-1000, "", p.error().Message()};
  slave.Reset();
  auto out = (*p)->Communicate(input);
  auto st = (*p)->Wait();
  RunResult r;
  if (out) r = {0, out->out, out->err};
  r.code = st ? (st->signal ? 128 + st->signal : st->code) : -1000;
  return r;
}

inline void WriteScript(const std::string& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

}  // namespace corvd::testing
