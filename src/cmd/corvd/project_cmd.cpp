// corvd project: binds a project folder to a ruleset through its pointer file `.corvd`. The
// daemon writes and reads the file; this command only asks it to, and prints what it says.
#include <boost/json.hpp>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_json.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace corvd::cmd {
namespace {

void printProjectUsage() {
  Err("Usage: corvd project <subcommand> [options]\n"
      "\n"
      "Subcommands:\n"
      "  load [path]           Load .corvd binding from path (default: current directory)\n"
      "  init                  Create .corvd in current directory\n"
      "    --ruleset <name>    Ruleset to bind (required unless --from-current)\n"
      "    --from-current      Infer ruleset from registered project paths\n"
      "\n"
      "Examples:\n"
      "  corvd project load\n"
      "  corvd project load /path/to/project\n"
      "  corvd project init --ruleset my-ruleset\n"
      "  corvd project init --from-current\n");
}

// Shared by the requests of both subcommands: the two list lookups of init, and the posts that
// write and load the pointer file.
const DaemonClient kDaemon{std::chrono::milliseconds(5000)};

// Parses a reply body that should be a JSON list. A null body counts as an empty list, so callers
// report "not found" rather than a decode failure; any other non-array value is an error. The
// elements themselves are not checked here.
base::Result<json::array> DecodeList(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return json::array();
  if (!v->is_array()) return base::Fail("json: cannot unmarshal a non-array value into a list");
  return v->get_array();
}

// The first ruleset whose name equals the given one exactly, letter case included, supplies the
// id. Having no reply at all is reported as the daemon not running, apart from a reply that cannot
// be decoded.
base::Result<std::string> resolveRulesetIDByName(const std::string& name) {
  auto reply = kDaemon.Get("/api/rulesets");
  if (!reply) return base::Fail(kDaemonNotRunning);
  auto list = DecodeList(reply->body);
  if (!list) return base::Fail("project init: decode rulesets response: " + list.error().Message());
  for (const auto& r : *list)
    if (JsonText(r, "name") == name) return JsonText(r, "id");
  return base::Fail("Ruleset '" + name + "' not found. Check `corvd ruleset list`.");
}

// Ends a path with exactly one added slash when it lacks one, so that prefix tests compare whole
// path elements: "/w/app/" is no prefix of "/w/app2/", while "/w/app" would be one of "/w/app2".
// The root "/" stays as it is.
std::string WithSeparator(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// The default ruleset of the registered project whose path is the longest prefix of dir.
base::Result<std::string> inferRulesetFromCurrentDir(const std::string& dir) {
  auto reply = kDaemon.Get("/api/projects");
  if (!reply) return base::Fail(kDaemonNotRunning);
  auto list = DecodeList(reply->body);
  if (!list) return base::Fail("project init: decode projects response: " + list.error().Message());
  // The folder gets the slash too, so a project registered at this very folder matches: both sides
  // become "/w/app/".
  const std::string d = WithSeparator(dir);
  // Points into the decoded list, which must therefore stay alive and unchanged until the rulesets
  // have been read below.
  const json::value* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& p : *list) {
    std::string path = JsonText(p, "path");
    // Must come before the slash is added: an empty path would turn into "/" and match every
    // absolute folder.
    if (path.empty()) continue;
    std::string prefix = WithSeparator(path);
    // With start position 0, rfind tests only the beginning of d, which makes this a plain "starts
    // with".
    if (d.rfind(prefix, 0) != 0) continue;
    // The innermost project wins. For "/w/app/src", the projects "/w" and "/w/app" give prefixes
    // of 3 and 7 characters, so the second replaces the first. On equal lengths the earlier one
    // stays.
    if (!best || prefix.size() > bestLen) {
      best = &p;
      bestLen = prefix.size();
    }
  }
  if (best) {
    const json::value* rulesets = best->get_object().if_contains("rulesets");
    if (rulesets && rulesets->is_array()) {
      for (const auto& r : rulesets->get_array()) {
        const json::value* isDefault = r.is_object() ? r.get_object().if_contains("is_default") : nullptr;
        // Only a real boolean true marks the default; a text or number in is_default is passed
        // over.
        if (isDefault && isDefault->is_bool() && isDefault->get_bool()) return JsonText(r, "ruleset_id");
      }
    }
  }
  // Also reached when the best project has no default ruleset; an outer project with a shorter
  // path is not tried in its place.
  return base::Fail(
      "No project registered for this directory.\nRun `corvd project init` without --from-current to create one.");
}

// The folder `.corvd` of `corvd ruleset apply` has the pointer file's name; the two cannot share
// a project folder, and neither command removes the other's.
bool MarkerFolderInTheWay(const std::string& dir) {
  // symlink_status does not follow links, so a link named .corvd that points to a folder is not
  // counted as a folder. The error code overload keeps a missing entry from throwing; it simply
  // gives false.
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(fs::path(dir) / ".corvd", ec));
}

// Settles the folder first, then the ruleset id, and last asks the daemon to write the pointer
// file. Each failure returns 1 before the next step, so no write is requested until both values
// are known.
int projectInit(const Args& args) {
  base::FlagSet flags("project-init");
  std::string& ruleset = flags.String("ruleset", "", "Ruleset name to bind");
  bool& fromCurrent = flags.Bool("from-current", false, "Infer ruleset from registered project paths");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    Err("project init: get working directory: " + ec.message() + "\n");
    return 1;
  }
  const std::string dir = cwd.string();
  // Checked before the prompt and before any request, so the user is not asked for a name that
  // could not be used.
  if (MarkerFolderInTheWay(dir)) {
    Err("project init: " + dir + "/.corvd is a ruleset marker folder (corvd ruleset apply); it is left in place\n");
    return 1;
  }

  std::string rulesetID;
  // --from-current takes precedence: a --ruleset given with it is not read.
  if (fromCurrent) {
    auto id = inferRulesetFromCurrentDir(dir);
    if (!id) return Fail1(id.error().Message());
    rulesetID = *id;
  } else {
    std::string name = ruleset;
    if (name.empty()) {
      Err("Ruleset name: ");
      std::string line;
      // Keeps at most the first 65536 bytes of the line, then trims blanks. End of input or a
      // blank line leaves the name empty, which is refused next.
      if (std::getline(std::cin, line)) name = std::string(base::TrimSpace(line.substr(0, 64 << 10)));
      if (name.empty()) return Fail1("project init: ruleset name is required");
    }
    auto id = resolveRulesetIDByName(name);
    if (!id) return Fail1(id.error().Message());
    rulesetID = *id;
  }

  // The daemon is another process with its own current folder, so it is sent the full path, and
  // the ruleset by id rather than by name.
  auto reply = kDaemon.PostJSON("/api/project-pointers/write",
                                base::json::Marshal(json::object{{"directory", dir}, {"ruleset_id", rulesetID}}));
  if (!reply) return Fail1(kDaemonNotRunning);
  if (!CreatedOrOK(reply->status)) {
    Err("project init: HTTP " + std::to_string(reply->status) + ": " + reply->body + "\n");
    return 1;
  }
  Err("Created .corvd in " + dir + "\nRun `corvd project load` to activate.\n");
  return 0;
}

// The member of a reply object when the body is one.
std::optional<json::object> BodyObject(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object();
}

// Takes the first argument as the folder unless it starts with "-", in which case, as with no
// argument, the current folder is used. The checks on .corvd made here save a request; the loading
// itself is the daemon's work.
int projectLoad(const Args& args) {
  std::string dir;
  if (!args.empty() && !base::HasPrefix(args[0], "-")) {
    dir = args[0];
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
      Err("project load: get working directory: " + ec.message() + "\n");
      return 1;
    }
    dir = cwd.string();
  }
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) {
    Err("project load: resolve path: " + ec.message() + "\n");
    return 1;
  }
  // Normalises the text only, without resolving links: "/w/app/../lib/" becomes "/w/lib/", and the
  // next line drops the last slash. The size test keeps the root "/" from becoming empty.
  dir = abs.lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  // Any failure of the check other than "not there" is left to the daemon.
  if (fs::symlink_status(fs::path(dir) / ".corvd", ec).type() == fs::file_type::not_found) {
    Err("No .corvd file found at " + dir + ".\nRun `corvd project init` to create one.\n");
    return 1;
  }
  if (MarkerFolderInTheWay(dir)) {
    Err("project load: " + dir + "/.corvd is a ruleset marker folder (corvd ruleset apply), not a pointer file\n");
    return 1;
  }
  auto reply = kDaemon.PostJSON("/api/project-pointers/load", base::json::Marshal(json::object{{"path", dir}}));
  if (!reply) return Fail1(kDaemonNotRunning);
  const std::string& raw = reply->body;
  // Has no value when the body is not a JSON object; the branches below then fall back to a
  // general message or to the raw body.
  auto obj = BodyObject(raw);

  if (CreatedOrOK(reply->status)) {
    // The names are looked for inside "binding" first, then at the top level of the reply. A
    // success status without either still counts as loaded and returns 0.
    if (obj) {
      const json::value* binding = obj->if_contains("binding");
      if (binding && !JsonText(*binding, "ruleset_name").empty()) {
        Err("Project loaded: " + JsonText(*binding, "ruleset_name") + " active for " + JsonText(*binding, "path") +
            "\n");
        return 0;
      }
      json::value top(*obj);
      if (!JsonText(top, "ruleset_name").empty()) {
        Err("Project loaded: " + JsonText(top, "ruleset_name") + " active for " + JsonText(top, "path") + "\n");
        return 0;
      }
    }
    ErrLine("Project binding loaded successfully.");
    return 0;
  }
  // Becomes null when the body was no object. The 400 branch reads it without testing obj, so it
  // relies on JsonText giving an empty text for a null value.
  json::value top = obj ? json::value(*obj) : json::value();
  if (reply->status == 400) {
    if (!JsonText(top, "error").empty())
      Err("project load: " + JsonText(top, "error") + "\n");
    else
      Err("project load: HTTP 400: " + raw + "\n");
    return 1;
  }
  // A ruleset name in the reply means that the ruleset is what is missing, so the message points
  // to the ruleset list; otherwise the error text is shown, and failing that the raw body.
  if (reply->status == 404) {
    if (obj && !JsonText(top, "ruleset_name").empty())
      Err("Ruleset '" + JsonText(top, "ruleset_name") + "' not found. Check `corvd ruleset list`.\n");
    else if (obj && !JsonText(top, "error").empty())
      Err("project load: " + JsonText(top, "error") + "\n");
    else
      Err("project load: not found: " + raw + "\n");
    return 1;
  }
  Err("project load: HTTP " + std::to_string(reply->status) + ": " + raw + "\n");
  return 1;
}

}  // namespace

int runProjectCmd(const Args& args) {
  if (args.empty()) {
    printProjectUsage();
    return 1;
  }
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "init") return projectInit(rest);
  if (args[0] == "load") return projectLoad(rest);
  Err("unknown project subcommand: " + base::Quote(args[0]) + "\n");
  printProjectUsage();
  return 1;
}

}  // namespace corvd::cmd
