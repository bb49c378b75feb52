// corvd ruleset: rulesets ("profiles") from the command line. list, create, export and import are
// clients of the running daemon; apply writes the project marker; reset rewrites the control
// plane's own tool modes in the store.
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_json.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "cmd/corvd/store_fault.hpp"
#include "db/db.hpp"
#include "db/queries_cli_maintenance.hpp"
#include "db/queries_control_plane.hpp"
#include "http/url.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace corvd::cmd {
namespace {

constexpr const char* kDefaultRulesetID = "corvendal-default";
constexpr const char* kControlPlaneServerID = "corvendal";

void printProfileUsage() {
  Err("Usage: corvd ruleset <subcommand>\n"
      "\n"
      "Subcommands:\n"
      "  list                  List all profiles\n"
      "  create <name>         Create a new ruleset\n"
      "  apply <name>          Write .corvd/ruleset to current directory\n"
      "  export <name>         Export ruleset as JSON to stdout\n"
      "  import                Read JSON from stdin, create ruleset\n"
      "  reset                 Reset Corvendal Default ruleset to safe defaults (read=enabled, write=approval)\n"
      "  set-tool              (not yet available)\n");
}

// The reply body as a JSON array; the error reads like a decoder's.
base::Result<json::array> DecodeArray(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return json::array();
  if (!v->is_array()) return base::Fail("json: cannot unmarshal " + JsonKindName(*v) + " into a list of rulesets");
  return v->get_array();
}

// A ruleset's access mode as one word: the mode its servers share, "mixed" when they differ,
// and "inherited" when it sets none (each server keeps its own access mode then).
std::string AccessModeSummary(const json::value& r) {
  if (std::string own = JsonText(r, "access_mode"); !own.empty()) return own;
  std::string mode;
  const json::value* modes = JsonMember(r, "server_modes");
  if (modes && modes->is_array()) {
    for (const auto& m : modes->get_array()) {
      std::string one = JsonText(m, "access_mode");
      if (one.empty()) continue;
      if (!mode.empty() && mode != one) return "mixed";
      mode = one;
    }
  }
  return mode.empty() ? "inherited" : mode;
}

bool IsDefault(const json::value& v) {
  const json::value* m = JsonMember(v, "is_default");
  if (!m) return false;
  if (m->is_bool()) return m->get_bool();
  if (m->is_int64()) return m->get_int64() == 1;
  if (m->is_uint64()) return m->get_uint64() == 1;
  if (m->is_double()) return m->get_double() == 1;
  return false;
}

int rulesetList() {
  auto reply = DaemonClient{}.Get("/api/rulesets");
  if (!reply) return Fail1(kDaemonNotRunning);
  auto list = DecodeArray(reply->body);
  if (!list) return Fail1("ruleset list: decode response: " + list.error().Message());
  for (const auto& r : *list) {
    if (!r.is_object())
      return Fail1("ruleset list: decode response: json: cannot unmarshal " + JsonKindName(r) + " into a ruleset");
  }
  // The listing is the command's result: standard output, where a pipe expects it.
  if (list->empty()) {
    Out("No profiles found.\n");
    return 0;
  }
  auto row = [](std::string_view a, std::string_view b, std::string_view c) {
    Out(PadRight(a, 30) + "  " + PadRight(b, 12) + "  " + std::string(c) + "\n");
  };
  row("NAME", "ACCESS MODE", "DEFAULT");
  row("----", "-----------", "-------");
  for (const auto& r : *list) row(JsonText(r, "name"), AccessModeSummary(r), IsDefault(r) ? "yes" : "");
  return 0;
}

int rulesetCreate(const Args& args) {
  if (args.empty()) return Fail1("Usage: corvd ruleset create <name>");
  const std::string& name = args[0];
  auto reply = DaemonClient{}.PostJSON("/api/rulesets", base::json::Marshal(json::object{{"name", name}}));
  if (!reply) return Fail1(kDaemonNotRunning);
  if (!CreatedOrOK(reply->status))
    return Fail1("ruleset create: HTTP " + std::to_string(reply->status) + ": " + DaemonErrorText(reply->body));
  ErrLine("Profile " + base::Quote(name) + " created.");
  return 0;
}

// The option dir may stand before or after the name; the first other argument is the name.
struct ApplyArgs {
  std::string name;
  std::string dir;
  bool dirSet = false;
};

ApplyArgs ParseApplyArgs(const Args& args) {
  ApplyArgs out;
  bool haveName = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      std::string flag = a.substr(a.rfind("--", 0) == 0 ? 2 : 1);
      std::string value;
      bool inlineValue = false;
      if (auto eq = flag.find('='); eq != std::string::npos) {
        value = flag.substr(eq + 1);
        flag.resize(eq);
        inlineValue = true;
      }
      if (flag != "dir") {
        ErrLine("ruleset apply: flag provided but not defined: " + a);
        continue;
      }
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          ErrLine("ruleset apply: flag needs an argument: " + a);
          continue;
        }
        value = args[++i];
      }
      out.dir = value;
      out.dirSet = true;
      continue;
    }
    if (!haveName) {
      out.name = a;
      haveName = true;
    }
  }
  return out;
}

int rulesetApply(const Args& args) {
  ApplyArgs a = ParseApplyArgs(args);
  if (a.name.empty()) return Fail1("Usage: corvd ruleset apply <name> [--dir <path>]");
  std::string dir = a.dir;
  if (!a.dirSet || dir.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Fail1("ruleset apply: get working directory: " + ec.message());
    dir = cwd.string();
  }
  fs::path marker = fs::path(dir) / ".corvd";
  // A project pointer file of the same name stays where it is: refuse rather than replace it.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(marker, ec)) && !fs::is_directory(marker, ec))
    return Fail1("ruleset apply: create .corvd dir: " + marker.string() +
                 " is a file (a project pointer); it is left in place");
  if (auto st = base::MkdirAll(marker.string(), 0755); !st)
    return Fail1("ruleset apply: create .corvd dir: " + st.error().Message());
  if (auto st = base::WriteFileAtomic((marker / "ruleset").string(), a.name + "\n", 0644); !st)
    return Fail1("ruleset apply: write .corvd/ruleset: " + st.error().Message());
  ErrLine("Profile " + base::Quote(a.name) + " applied to " + dir);
  return 0;
}

int rulesetExport(const Args& args) {
  if (args.empty()) return Fail1("Usage: corvd ruleset export <name>");
  auto reply = DaemonClient{}.Get("/api/rulesets");
  if (!reply) return Fail1(kDaemonNotRunning);
  auto list = DecodeArray(reply->body);
  if (!list) return Fail1("profile export: decode response: " + list.error().Message());
  for (const auto& r : *list) {
    if (!r.is_object()) continue;
    const json::value* name = JsonMember(r, "name");
    if (!name || !name->is_string() || name->get_string() != args[0]) continue;
    Out(base::json::MarshalIndent(r, "", "  ") + "\n");
    return 0;
  }
  return Fail1("profile export: profile " + base::Quote(args[0]) + " not found");
}

// Puts one mode on the new ruleset; the failure text names what was not applied.
base::Status PutMode(const std::string& path, const json::object& body) {
  auto reply = DaemonClient{}.PutJSON(path, base::json::Marshal(body));
  if (!reply) return base::Fail(reply.error().Message());
  if (reply->status != 200) {
    std::string text(base::TrimSpace(reply->body));
    return base::Fail("HTTP " + std::to_string(reply->status) + ": " + text);
  }
  return {};
}

// The exported modes, replayed on the ruleset the import created. Each failure is reported;
// the result is false when any mode was not applied. A server's bulk mode goes first: setting it
// clears the server's per-tool modes and resets its access mode, which then follow.
bool ReplayModes(const std::string& rulesetID, const json::value& exported) {
  bool all = true;
  const std::string base = "/api/rulesets/" + http::PathEscape(rulesetID) + "/servers/";
  const json::value* modes = JsonMember(exported, "server_modes");
  const json::value* overrides = JsonMember(exported, "tool_overrides");
  auto each = [](const json::value* list, const std::function<void(const json::value&)>& f) {
    if (list && list->is_array())
      for (const auto& item : list->get_array()) f(item);
  };
  auto toolMode = [&](bool bulk) {
    return [&, bulk](const json::value& o) {
      std::string server = JsonText(o, "server_id");
      std::string tool = JsonText(o, "tool_name");
      std::string mode = JsonText(o, "mode");
      if (tool.empty() != bulk) return;
      std::string path = bulk ? base + http::PathEscape(server) + "/bulk-mode"
                              : base + http::PathEscape(server) + "/tools/" + http::PathEscape(tool) + "/mode";
      if (auto st = PutMode(path, {{"mode", mode}}); !st) {
        ErrLine("profile import: tool mode " + base::Quote(mode) + " of tool " + base::Quote(tool) + " of server " +
                base::Quote(server) + " not applied: " + st.error().Message());
        all = false;
      }
    };
  };
  each(overrides, toolMode(true));
  each(modes, [&](const json::value& m) {
    std::string server = JsonText(m, "server_id");
    std::string mode = JsonText(m, "access_mode");
    if (auto st = PutMode(base + http::PathEscape(server) + "/mode", {{"access_mode", mode}}); !st) {
      ErrLine("profile import: server mode " + base::Quote(mode) + " of server " + base::Quote(server) +
              " not applied: " + st.error().Message());
      all = false;
    }
  });
  each(overrides, toolMode(false));
  return all;
}

// The name an import builds its ruleset under before it takes the exported name. The daemon
// creates a ruleset with no modes, and no order of the mode requests can close the moment in
// which it has fewer than the export; so the ruleset is built under this name, which no project
// uses, and renamed last, in one statement. An import that was stopped leaves it behind, and the
// same import run again picks it up.
std::string UnfinishedImportName(const std::string& name) {
  return name + " (import unfinished)";
}

bool HasModes(const json::value& exported) {
  for (const char* key : {"server_modes", "tool_overrides"}) {
    const json::value* list = JsonMember(exported, key);
    if (list && list->is_array() && !list->get_array().empty()) return true;
  }
  return false;
}

// The id of the ruleset named name; empty when there is none.
base::Result<std::string> RulesetIDByName(const std::string& name) {
  auto reply = DaemonClient{}.Get("/api/rulesets");
  if (!reply) return std::unexpected(reply.error());
  auto list = DecodeArray(reply->body);
  if (!list) return std::unexpected(list.error());
  for (const auto& r : *list)
    if (JsonText(r, "name") == name) return JsonText(r, "id");
  return std::string();
}

int rulesetImport() {
  std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return Fail1("profile import: read stdin: input/output error");
  if (base::TrimSpace(data).empty()) return Fail1("profile import: no data on stdin");
  auto exported = base::json::Parse(data);
  const std::string name = exported ? JsonText(*exported, "name") : std::string();
  // Nothing to replay (or nothing the daemon would take): the daemon's create route decides alone.
  if (!exported || name.empty() || name == "default" || !HasModes(*exported)) {
    auto reply = DaemonClient{}.PostJSON("/api/rulesets", data);
    if (!reply) return Fail1(kDaemonNotRunning);
    if (!CreatedOrOK(reply->status))
      return Fail1("profile import: HTTP " + std::to_string(reply->status) + ": " + DaemonErrorText(reply->body));
    ErrLine("Profile imported successfully.");
    return 0;
  }

  const std::string temp = UnfinishedImportName(name);
  json::object body;
  body["name"] = temp;
  auto reply = DaemonClient{}.PostJSON("/api/rulesets", base::json::Marshal(body));
  if (!reply) return Fail1(kDaemonNotRunning);
  std::string id;
  if (reply->status == 409) {
    // Left by an import that was stopped: finish it.
    auto found = RulesetIDByName(temp);
    if (!found) return Fail1(kDaemonNotRunning);
    id = *found;
  } else if (CreatedOrOK(reply->status)) {
    if (auto created = base::json::Parse(reply->body)) id = JsonText(*created, "id");
  } else {
    return Fail1("profile import: HTTP " + std::to_string(reply->status) + ": " + DaemonErrorText(reply->body));
  }
  if (id.empty())
    return Fail1("profile import: HTTP " + std::to_string(reply->status) + ": " + DaemonErrorText(reply->body));
  if (!ReplayModes(id, *exported)) return 1;

  json::object rename;
  rename["name"] = name;
  const std::string path = "/api/rulesets/" + http::PathEscape(id);
  auto renamed = DaemonClient{}.PutJSON(path, base::json::Marshal(rename));
  if (!renamed) return Fail1(kDaemonNotRunning);
  if (renamed->status != 200) {
    // The name is taken (or refused): the half-built copy is of no use to anyone.
    (void)DaemonClient{}.Delete(path);
    return Fail1("profile import: HTTP " + std::to_string(renamed->status) + ": " + DaemonErrorText(renamed->body));
  }
  ErrLine("Profile imported successfully.");
  return 0;
}

// The control plane's tools in insertion order: eight read tools, then eleven write tools.
struct ToolMode {
  const char* tool;
  const char* mode;
};
constexpr ToolMode kControlPlaneModes[] = {
    {"list_rulesets", "enabled"},
    {"get_tool_state", "enabled"},
    {"list_servers", "enabled"},
    {"list_pending_approvals", "enabled"},
    {"get_audit_log", "enabled"},
    {"get_gateway_status", "enabled"},
    {"get_vault_status", "enabled"},
    {"run_doctor", "enabled"},
    {"approve_call", "approval"},
    {"deny_call", "approval"},
    {"set_tool_state", "approval"},
    {"bulk_set_tool_state", "approval"},
    {"always_allow_tool", "approval"},
    {"add_server", "approval"},
    {"create_ruleset", "approval"},
    {"apply_ruleset", "approval"},
    {"revoke_oauth_token", "approval"},
    {"add_allowed_command", "approval"},
    {"remove_allowed_command", "approval"},
};

int rulesetReset() {
  auto home = platform::HomeDir();
  if (!home) return Fail1("ruleset reset: home dir: " + home.error().Message());
  const base::Context ctx = base::Context::Background();
  auto database = OpenStore(ctx, (fs::path(*home) / ".corvd" / "corvd.db").string());
  if (!database) return Fail1("ruleset reset: " + database.error().Message());
  db::Pool& write = (*database)->Write();
  if (auto st = db::CliMaintenanceQueries(write).DeleteRulesetToolOverridesAll(ctx, kDefaultRulesetID); !st)
    return Fail1("ruleset reset: clear overrides: " + st.error().Message());
  bool failed = false;
  for (const auto& [tool, mode] : kControlPlaneModes) {
    auto st = db::ControlPlaneQueries(write).InsertToolOverrideIfMissing(ctx, base::RandomHex(16), kDefaultRulesetID,
                                                                         kControlPlaneServerID, tool, mode);
    if (!st) {
      ErrLine(std::string("ruleset reset: insert ") + tool + ": " + st.error().Message());
      failed = true;
    }
  }
  (void)(*database)->Close();
  if (failed) return 1;
  ErrLine("Corvendal Default ruleset reset to safe defaults.");
  ErrLine("Read tools: enabled. Write tools: requires approval.");
  ErrLine("Restart corvd serve if the gateway is running.");
  return 0;
}

}  // namespace

int runRulesetCmd(const Args& args) {
  if (args.empty()) {
    printProfileUsage();
    return 1;
  }
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (sub == "list") return rulesetList();
  if (sub == "create") return rulesetCreate(rest);
  if (sub == "apply") return rulesetApply(rest);
  if (sub == "export") return rulesetExport(rest);
  if (sub == "import") return rulesetImport();
  if (sub == "reset") return rulesetReset();
  if (sub == "set-tool") {
    ErrLine("Not yet available. Per-tool overrides coming in a future release.");
    return 0;
  }
  ErrLine("unknown ruleset subcommand: " + base::Quote(sub));
  printProfileUsage();
  return 1;
}

}  // namespace corvd::cmd
