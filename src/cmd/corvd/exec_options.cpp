/*
 * Turns the arguments of `corvd exec` into an outcome with options or an error text, and builds
 * the command's usage text. ParseExecArgs prints and runs nothing: it reads the flags, checks the
 * socket and cache values, and leaves the remaining words as the command to run. The caller acts
 * on the outcome. ExecUsage is separate and may read the store for the list of excluded commands,
 * but only when the store file already exists.
 */
#include "cmd/corvd/exec_options.hpp"

#include <sys/stat.h>

#include "base/flags.hpp"
#include "cmd/corvd/exec_cmd.hpp"
#include "platform/paths.hpp"

namespace corvd::cmd {

namespace {

// Joins with single spaces inside brackets: "a" and "b" give "[a b]", and an empty list gives
// "[]".
std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// A cache is named by its folder below ~/.cache ("pip", "huggingface/hub") or by that folder's
// absolute path; nothing that climbs out of it.
bool PlainCacheName(const std::string& name) {
  if (name.empty() || name == "/") return false;
  size_t at = 0;
  // Looks at each part between slashes. "huggingface/hub" gives 0 to 11, then 12 to 15, and at
  // becomes 16, past the length, which ends the loop. Only a part that is exactly ".." is refused,
  // so "a/../b" fails while "..a" passes.
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(at, end - at);
    if (part == "..") return false;
    at = end + 1;
  }
  return true;
}

// The exclusion list for the usage: asking for help must not create the store.
std::vector<std::string> ExcludedForUsage() {
  auto dataDir = platform::DataDir();
  struct stat st {};
  if (!dataDir || ::stat((*dataDir + "/corvd.db").c_str(), &st) != 0) return DefaultExcludedCommands();
  return getExcludedCommands();
}

}  // namespace

ExecParse ParseExecArgs(const std::vector<std::string>& args) {
  ExecParse r;
  // No arguments at all is Usage; options without a command are NoCommand, decided at the end.
  if (args.empty()) {
    r.outcome = ExecParse::Outcome::Usage;
    return r;
  }
  base::FlagSet fs("exec");
  // These references receive their values in Parse, so they are read only after it. The help texts
  // are empty because ExecUsage words the options itself; a new flag must be added there too.
  bool& shadow = fs.Bool("shadow", false, "");
  bool& keep = fs.Bool("keep-client-files", false, "");
  auto& sockets = fs.List("allow-socket", "");
  auto& caches = fs.List("keep-cache", "");
  switch (fs.Parse(args)) {
    case base::FlagSet::Outcome::Help:
      r.outcome = ExecParse::Outcome::Help;
      return r;
    case base::FlagSet::Outcome::Error:
      r.outcome = ExecParse::Outcome::Error;
      r.error = fs.ErrorText();
      return r;
    case base::FlagSet::Outcome::Ok:
      break;
  }
  // Values are checked before the command is looked for, so a relative socket path with no command
  // is reported as the path error. The first bad value ends the parse.
  for (const auto& s : sockets)
    if (!s.starts_with("/")) {
      r.outcome = ExecParse::Outcome::Error;
      r.error = "--allow-socket needs an absolute path";
      return r;
    }
  for (const auto& c : caches)
    if (!PlainCacheName(c)) {
      r.outcome = ExecParse::Outcome::Error;
      r.error = "--keep-cache names a folder below ~/.cache: " + c;
      return r;
    }
  // Filled by position: the order must match the members of the options type, and swapping the two
  // booleans would still compile.
  r.options = {shadow, keep, sockets, caches, fs.Args()};
  if (r.options.argv.empty()) {
    r.outcome = ExecParse::Outcome::NoCommand;
    r.error = "no command to run (the options go before the command's name)";
  }
  return r;
}

std::string ExecUsage() {
  return "Usage: corvd exec [options] [--] <command> [args...]\n\n"
         "Launch a command inside an OS sandbox (bwrap+seccomp+Landlock on Linux,\n"
         "sandbox-exec on macOS). The child process sees CORVD_SANDBOX=1.\n\n"
         "Options (before the command; \"--\" ends them, and all that follows belongs to the command):\n"
         "  --shadow             Stage AI writes to a per-session snapshot; review with `corvd session diff`\n"
         "  --keep-client-files  Keep AI client files the session created or changed\n"
         "  --allow-socket PATH  Let the agent reach the Unix socket at PATH (a bus, an agent, ...)\n"
         "  --keep-cache NAME    Keep what the agent writes to ~/.cache/NAME (otherwise its cache writes\n"
         "                       end with the session)\n"
         "  -h, --help           Print this usage\n\n"
         "Excluded commands (run outside sandbox): " +
         ListText(ExcludedForUsage()) + "\n";
}

}  // namespace corvd::cmd
