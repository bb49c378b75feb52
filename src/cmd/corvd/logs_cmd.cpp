// corvd logs: shows the last lines of one upstream server's log file, or follows it. The server
// is found through the daemon when it runs, else by the log files' names.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_json.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace corvd::cmd {
namespace {

constexpr std::size_t kTailLines = 100;
constexpr auto kFollowTick = std::chrono::milliseconds(500);
constexpr std::size_t kFollowChunk = 4096;

// The id as the daemon's log writer names its file: every byte outside [A-Za-z0-9_-] becomes "_".
std::string FileNameForm(const std::string& id) {
  std::string out = id;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) && u < 0x80) && c != '-' && c != '_') c = '_';
  }
  return out;
}

struct KnownServer {
  std::string id, name;
};

struct Resolved {
  std::string id;                  // empty when nothing matched
  std::vector<KnownServer> known;  // what the daemon (or the log folder) knows, for the reply to a miss
};

// A server's name (any letter case) or id, through the daemon when it answers; else the log
// files' names.
Resolved resolveServerID(const std::string& arg, const std::string& folder) {
  Resolved out;
  auto reply = DaemonClient{std::chrono::milliseconds(3000)}.Get("/api/servers");
  if (reply) {
    auto v = base::json::Parse(reply->body);
    if (v && v->is_array()) {
      for (const auto& s : v->get_array()) {
        if (!s.is_object()) continue;
        std::string idText = JsonText(s, "id");
        std::string nameText = JsonText(s, "name");
        if (base::EqualFold(nameText, arg) || idText == arg) {
          out.id = idText;
          return out;
        }
        out.known.push_back({idText, nameText});
      }
    }
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  const std::string form = FileNameForm(arg);
  const bool fromDaemon = !out.known.empty();
  for (const auto& n : names) {
    if (!base::HasSuffix(n, ".log")) continue;
    std::string base(base::TrimSuffix(n, ".log"));
    if (base::EqualFold(base, arg) || base::Contains(base, form)) {
      out.id = base;
      return out;
    }
    if (!fromDaemon) out.known.push_back({base, ""});
  }
  return out;
}

// Nothing matched: say which names and ids would have.
int NoSuchServer(const std::string& arg, const std::vector<KnownServer>& known) {
  std::string text = "corvd logs: no server with the name or id " + base::Quote(arg) + "\n";
  if (known.empty()) {
    text += "No servers are known yet (the daemon is not running and no server has a log).\n";
  } else {
    text += "Servers (name, id):\n";
    for (const auto& k : known) text += "  " + (k.name.empty() ? std::string("-") : k.name) + "  " + k.id + "\n";
  }
  Err(text);
  return 1;
}

// The failure to open a server's log; a missing file means no log for that server. The error
// text already names the path.
int LogOpenFailure(const std::string& server, const std::string& error, bool missing) {
  Err("corvd logs: " + (missing ? "no log for server " + base::Quote(server) + ": " : std::string()) + error + "\n");
  return 1;
}

int printLastLines(const std::string& server, const std::string& path, std::size_t n) {
  auto data = base::ReadFile(path);
  if (!data) {
    std::error_code ec;
    return LogOpenFailure(server, data.error().Message(), !fs::exists(path, ec));
  }
  std::vector<std::string> lines = base::Split(*data, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  Out(out);
  return 0;
}

std::string ErrnoText() {
  return std::strerror(errno);
}

int followLog(const std::string& server, const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const bool missing = errno == ENOENT;
    return LogOpenFailure(server, "open " + path + ": " + ErrnoText(), missing);
  }
  off_t offset = ::lseek(fd.Get(), 0, SEEK_END);
  if (offset < 0) {
    Err("corvd logs: seek " + path + ": " + ErrnoText() + "\n");
    return 1;
  }
  std::string partial;
  char buf[kFollowChunk];
  for (;;) {
    std::this_thread::sleep_for(kFollowTick);
    if (!fd || ::lseek(fd.Get(), offset, SEEK_SET) < 0) {
      // The file went away or cannot be repositioned: open it again by name, from its start.
      fd.Reset();
      fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) continue;
      offset = 0;
    }
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      Err("corvd logs: read: " + ErrnoText() + "\n");
      return 1;
    }
    if (n == 0) continue;
    offset += n;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    std::string out;
    while ((nl = partial.find('\n')) != std::string::npos) {
      out += partial.substr(0, nl + 1);
      partial.erase(0, nl + 1);
    }
    if (!out.empty()) {
      Out(out);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int runLogsCmd(const Args& args) {
  base::FlagSet flags("logs");
  bool& follow = flags.Bool("follow", false, "Poll for new lines every 500ms");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);
  if (flags.Args().empty()) return Fail1("usage: corvd logs <server name or id> [--follow]");
  auto home = platform::HomeDir();
  if (!home) {
    Err("corvd logs: home dir: " + home.error().Message() + "\n");
    return 1;
  }
  std::string folder = (fs::path(*home) / ".corvd" / "logs").string();
  Resolved found = resolveServerID(flags.Args().front(), folder);
  if (found.id.empty()) return NoSuchServer(flags.Args().front(), found.known);
  const std::string& id = found.id;
  std::string file = (fs::path(folder) / (FileNameForm(id) + ".log")).string();
  if (follow) return followLog(flags.Args().front(), file);
  return printLastLines(flags.Args().front(), file, kTailLines);
}

}  // namespace corvd::cmd
