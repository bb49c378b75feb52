// corvd doctor: the daemon's diagnostics as a coloured list or a JSON array. A daemon that does
// not answer is itself the one failing check. Last comes what `corvd exec` needs of this machine,
// checked here as exec checks it (the daemon may run with another PATH and environment).
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "base/json.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "cmd/corvd/store_fault.hpp"
#include "db/store_check.hpp"
#include "db/store_log.hpp"
#include "db/store_mark.hpp"
#include "migrate/migrate.hpp"
#include "platform/paths.hpp"
#include "sandbox/sandbox.hpp"

namespace json = boost::json;

namespace corvd::cmd {
namespace {

// Mark and Troubled know the status values pass, warn and fail. Any other value is shown as "?"
// and does not count as trouble. An empty fix means there is nothing to advise, and both outputs
// then leave it out.
struct DiagnosticCheck {
  std::string name;
  std::string status;
  std::string message;
  std::string fix;
};

// Every member the command keeps must be text (or absent); other members are dropped.
std::optional<std::vector<DiagnosticCheck>> DecodeChecks(const std::string& body) {
  auto v = base::json::Parse(body);
  // A null body counts as an empty list of checks. A body that does not parse, or is neither null
  // nor an array, gives nullopt, and fetchDiagnostics then goes on as if the daemon had not
  // answered.
  if (!v || !(v->is_array() || v->is_null())) return std::nullopt;
  std::vector<DiagnosticCheck> out;
  if (v->is_null()) return out;
  for (const auto& item : v->get_array()) {
    if (!item.is_object()) return std::nullopt;
    DiagnosticCheck c;
    for (auto [key, field] : {std::pair<const char*, std::string*>{"name", &c.name},
                              {"status", &c.status},
                              {"message", &c.message},
                              {"fix", &c.fix}}) {
      const json::value* m = item.get_object().if_contains(key);
      // An absent or null member leaves its field empty, while one of another type, such as a
      // number for "status", rejects the whole reply and not just this item.
      if (!m || m->is_null()) continue;
      if (!m->is_string()) return std::nullopt;
      *field = m->get_string();
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Used both when the daemon answers and when it does not, so a damaged store is reported in the
// same words either way.
DiagnosticCheck DamagedStore(const std::string& path, const base::Error& why) {
  return {"store", "fail", "The store " + path + " cannot be read (" + why.Message() + "); it is left as it is",
          "To start afresh with an empty store, move it aside (keep the copy to recover from): " +
              MoveStoreAsideCommand(path)};
}

// Asks the daemon first. Without a usable answer it examines the store itself, and the first
// finding returns: refused mark, not writable, foreign log, newer version, unreadable content.
// Each result then starts with a failing gateway_running check, whose advice depends on whether
// starting the daemon again could help. With no data folder the path stays empty, the store checks
// are skipped and the plain "not running" answer is given.
std::vector<DiagnosticCheck> fetchDiagnostics() {
  auto dataDir = platform::DataDir();
  const std::string path = dataDir ? (std::filesystem::path(*dataDir) / "corvd.db").string() : std::string();
  auto reply = DaemonClient{std::chrono::milliseconds(5000)}.Get("/api/diagnostics");
  if (reply) {
    if (auto checks = DecodeChecks(reply->body)) {
      // Every page is read here too, read-only: the daemon may not have read them through yet.
      const bool named = std::any_of(checks->begin(), checks->end(),
                                     [](const DiagnosticCheck& c) { return c.name == "store" && c.status == "fail"; });
      // Skipped when the daemon already reports a failing store, so the fault is not listed twice.
      // Only an error that StoreDamage recognises as damage is added; other read errors are passed
      // over while the daemon is answering.
      if (!named && !path.empty())
        if (auto intact = db::CheckStoreIntact(path); !intact && !db::StoreDamage(intact.error()).empty())
          checks->push_back(DamagedStore(path, intact.error()));
      return *checks;
    }
  }
  // A store the daemon refuses stops every start: starting it again is no fix. Read only: doctor
  // writes nothing, moves no log.
  if (!path.empty()) {
    // substr(4) drops the first four characters of the message so that "The " can take their
    // place. The wording of RefusedStoreMessage must keep a prefix of that length, and a message
    // shorter than four characters would throw here.
    if (auto refused = db::ReadRefusedMark(path))
      return {{"gateway_running", "fail", "Corvendal gateway is not running: its store is marked damaged",
               "Move the store aside or restore a backup (see store), then run: corvd serve"},
              {"store", "fail", "The " + db::RefusedStoreMessage(path, *refused).substr(4),
               "To start afresh with an empty store, move it aside (keep the copy to recover from): " +
                   MoveStoreAsideCommand(path) + " ; or put a backup in its place and remove " +
                   db::RefusedMarkPath(path)}};
    if (auto writable = db::CheckStoreWritable(path); !writable) {
      const std::string& why = writable.error().Message();
      // The error text carries two parts: its first line becomes the message and the rest the fix,
      // without leading spaces. For example, "cannot write\n  free some space" gives "cannot
      // write" and "free some space". Without a line feed the fix stays empty and the whole text
      // is the message.
      const auto cut = why.find("\n");
      std::string fix = cut == std::string::npos ? "" : why.substr(cut + 1);
      fix.erase(0, fix.find_first_not_of(' '));
      return {{"gateway_running", "fail", "Corvendal gateway is not running: its store cannot be written",
               "Make the store writable (see store), then run: corvd serve"},
              {"store", "fail", why.substr(0, cut), fix}};
    }
    const db::LogVerdict log = db::CheckStoreLog(path);
    // Only a warning, and the advice remains to start the daemon, because the next opening sets
    // the foreign log apart. The version and content checks below are not reached in this case.
    if (!log.belongs)
      return {{"gateway_running", "fail", "Corvendal gateway is not running", "Run: corvd serve"},
              {"store_log", "warn",
               "The write-ahead log beside the store " + path + " is not the store's (" + log.why +
                   "); the next opening keeps it apart as " + path + "-wal.foreign-<time>, never folded in",
               ""}};
    if (auto newer = db::CheckStoreNotNewer(path, migrate::NewestVersion()); !newer) {
      const std::string& why = newer.error().Message();
      // Only the first line of the error is kept, since the fix is worded here. With no line feed,
      // cut is npos and substr keeps the whole text.
      const auto cut = why.find("\n");
      return {{"gateway_running", "fail", "Corvendal gateway is not running: its store is newer than this corvd",
               "Run the newer corvd, or move the store aside (see store)"},
              {"store", "fail", why.substr(0, cut),
               "Run the newer corvd that wrote it; or, to start afresh with an empty store, move it aside (keep the "
               "copy for that corvd): " +
                   MoveStoreAsideCommand(path)}};
    }
    // Here any error is reported, not only recognised damage as in the branch where the daemon
    // answers.
    if (auto readable = db::CheckStoreIntact(path); !readable)
      return {{"gateway_running", "fail", "Corvendal gateway is not running: its store cannot be read",
               "Move the store aside (see store), then run: corvd serve"},
              DamagedStore(path, readable.error())};
  }
  return {{"gateway_running", "fail", "Corvendal gateway is not running", "Run: corvd serve"}};
}

DiagnosticCheck SandboxCheck() {
  // A missing prerequisite is a warning, not a failure, yet Troubled counts it, so doctor still
  // exits with 1.
  if (auto missing = sandbox::MissingPrerequisite())
    return {"exec_sandbox", "warn", "corvd exec cannot start its sandbox: " + missing->what, missing->remedy};
  return {"exec_sandbox", "pass", "corvd exec can start its sandbox", ""};
}

// Colour codes go only to a terminal, and never when NO_COLOR is set to anything.
bool UseColour() {
  const char* noColour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (noColour && *noColour) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string Mark(const std::string& status, bool colour) {
  // With colour on, "fail" becomes ESC[31m, the cross and ESC[0m; the closing reset keeps the
  // colour from running into the check's name.
  auto paint = [colour](const char* code, const char* mark) {
    return colour ? std::string("\x1b[") + code + "m" + mark + "\x1b[0m" : std::string(mark);
  };
  if (status == "fail") return paint("31", "✗");
  if (status == "pass") return paint("32", "✓");
  if (status == "warn") return paint("33", "⚠");
  return "?";
}

bool Troubled(const DiagnosticCheck& c) {
  return c.status == "warn" || c.status == "fail";
}

}  // namespace

// Returns 0 when no check is troubled and 1 when at least one warns or fails, the same in both
// output forms. Flags that do not parse, or a request for help, end with the status that Report
// gives.
int runDoctorCmd(const Args& args) {
  base::FlagSet flags("doctor");
  bool& asJSON = flags.Bool("json", false, "Emit raw JSON array instead of colored output");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);

  auto checks = fetchDiagnostics();
  checks.push_back(SandboxCheck());
  bool troubled = false;
  for (const auto& c : checks) troubled = troubled || Troubled(c);

  if (asJSON) {
    json::array list;
    for (const auto& c : checks) {
      json::object o{{"name", c.name}, {"status", c.status}, {"message", c.message}};
      // The key is left out when there is no fix. Unlike the text form, which prints a fix only
      // under a troubled check, JSON gives it for a passing one too.
      if (!c.fix.empty()) o["fix"] = c.fix;
      list.push_back(std::move(o));
    }
    Out(base::json::MarshalIndent(list, "", "  ") + "\n");
    // Returns before the support line, which belongs to the text form only.
    return troubled ? 1 : 0;
  }
  const bool colour = UseColour();
  for (const auto& c : checks) {
    Out("  " + Mark(c.status, colour) + " " + c.name + " — " + c.message + "\n");
    if (!c.fix.empty() && Troubled(c)) Out("    Fix: " + c.fix + "\n");
  }
  if (troubled) {
    ErrLine(std::string("Having trouble? ") + CORVD_SUPPORT_CONTACT);
    return 1;
  }
  return 0;
}

}  // namespace corvd::cmd
