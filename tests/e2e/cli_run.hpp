#pragma once
// Runs one short-lived `corvd` command with a temporary HOME and captures its standard output,
// standard error and exit status; fake outside programs (a logging `xdg-open`, `claude`,
// `systemctl`) go in a folder put first on PATH.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "daemon.hpp"

namespace corvd::testing {

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct CliOptions {
  std::string stdinText;
  std::vector<std::pair<std::string, std::string>> env;
  // Put before the inherited PATH; with replacePath, the whole PATH.
  std::string pathPrefix;
  bool replacePath = false;
  std::string cwd;
};

inline CliResult RunCli(const std::string& home, const std::vector<std::string>& args, const CliOptions& o = {}) {
  base::ProcessOptions opts;
  opts.argv = {CorvdPath()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  std::string path = o.replacePath ? o.pathPrefix : o.pathPrefix + (o.pathPrefix.empty() ? "" : ":") + getenv("PATH");
  opts.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}, {"XDG_CONFIG_HOME", home + "/.config"}, {"PATH", path}};
  opts.env.insert(opts.env.end(), o.env.begin(), o.env.end());
  opts.dir = o.cwd;
  opts.stdinMode = base::Stdio::Pipe;
  opts.stdoutMode = base::Stdio::Pipe;
  opts.stderrMode = base::Stdio::Pipe;
  CliResult r;
  auto p = base::Process::Start(opts);
  if (!p) {
    r.err = p.error().Message();
    return r;
  }
  auto out = (*p)->Communicate(o.stdinText);
  auto st = (*p)->Wait();
  if (out) {
    r.out = out->out;
    r.err = out->err;
  }
  if (st) r.status = st->code;
  return r;
}

// An executable shell script at path.
inline void WriteScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A fake program that appends each of its arguments as one line to log, then a line "--".
inline void WriteArgvLogger(const std::string& path, const std::string& log, const std::string& extra = "") {
  WriteScript(path,
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\necho -- >> '" + log + "'\n" + extra);
}

// The sqlite3 program's output for one statement on a database file ("|" between columns).
inline std::string Sqlite(const std::string& dbPath, const std::string& sql) {
  base::ProcessOptions opts;
  opts.argv = {"sqlite3", dbPath, sql};
  opts.stdoutMode = base::Stdio::Pipe;
  opts.stderrMode = base::Stdio::Pipe;
  auto p = base::Process::Start(opts);
  if (!p) return "";
  auto out = (*p)->Communicate();
  (void)(*p)->Wait();
  return out ? out->out + out->err : "";
}

inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A stand-in for the daemon on port 8765 (tests/fixtures/cli/fake_daemon.mjs) with canned replies
// by "METHOD /path": {status, body}. host "::1" listens on the IPv6 loopback only.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& dir, const boost::json::object& replies, const std::string& host = "127.0.0.1")
      : log_(dir + "/fake-daemon-requests.log") {
    const std::string file = dir + "/fake-daemon-replies.json";
    std::ofstream(file, std::ios::trunc) << boost::json::serialize(replies);
    base::ProcessOptions opts;
    opts.argv = {"node", SourceDir() + "/tests/fixtures/cli/fake_daemon.mjs", host, file, log_};
    opts.stdoutMode = base::Stdio::Pipe;
    opts.stderrMode = base::Stdio::Inherit;
    auto p = base::Process::Start(opts);
    if (!p) return;
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(proc_->StdoutFd(), &c, 1) == 1) line += c;
    ready_ = line == "ready\n";
  }
  ~FakeDaemon() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  bool Ready() const { return ready_; }
  // Every request so far, one JSON object ({method, path, body}) per element.
  std::vector<boost::json::value> Requests() const {
    std::vector<boost::json::value> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line));
    return out;
  }

 private:
  std::string log_;
  std::unique_ptr<base::Process> proc_;
  bool ready_ = false;
};

}  // namespace corvd::testing
