// The write tools: deciding held calls, tool modes, new servers, rulesets, OAuth tokens and
// the native tools' command list. Each checks its conditions in a fixed order and answers the
// first failure; the replies list their members alphabetically.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "controlplane/command_name.hpp"
#include "controlplane/replies.hpp"
#include "controlplane/server.hpp"
#include "db/db.hpp"
#include "db/queries_control_plane.hpp"
#include "db/queries_native_tool_filters.hpp"
#include "intercept/approval.hpp"
#include "intercept/engine.hpp"
#include "oauth/manager.hpp"
#include "policy/engine.hpp"

namespace corvd::controlplane {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRulesetName = 50;

mcp::CallToolResult Missing(std::string_view name) {
  return Failure("missing required parameter: " + std::string(name));
}

bool IsMode(std::string_view m) {
  return m == policy::kModeEnabled || m == policy::kModeApproval || m == policy::kModeDisabled;
}

}  // namespace

// The common path of the three decision tools: kind goes to the engine, while shownAs is only the
// word put in the reply. A missing ref is reported before a missing engine.
base::Result<mcp::CallToolResult> Server::decide(const mcp::CallToolRequest& req, std::string_view kind,
                                                 std::string_view shownAs) {
  std::string ref = Param(req, "ref");
  if (ref.empty()) return Missing("ref");
  if (!intercept_) return Failure("intercept engine not available in standalone mode");
  // A false result is still an ordinary reply with "decided": false, not a failure, so callers
  // have to read that member.
  bool decided = intercept_->Decide(ref, kind, intercept::kMethodProgrammatic);
  json::object o;
  o["decided"] = decided;
  o["decision"] = shownAs;
  o["ref"] = ref;
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleApproveCall(const base::Context&, const mcp::CallToolRequest& req) {
  return decide(req, intercept::kDecisionApprove, "approve");
}

base::Result<mcp::CallToolResult> Server::handleDenyCall(const base::Context&, const mcp::CallToolRequest& req) {
  return decide(req, intercept::kDecisionDeny, "deny");
}

// Like approve and deny, this works on a held call through its ref and takes no server or tool
// name; only the kind differs.
base::Result<mcp::CallToolResult> Server::handleAlwaysAllowTool(const base::Context&, const mcp::CallToolRequest& req) {
  return decide(req, intercept::kDecisionAlwaysAllow, "always_allow");
}

// An empty result means the change may go ahead, and it also guarantees that policy_ is not null.
// Both callers rely on that and use policy_ without a check of their own.
std::optional<mcp::CallToolResult> Server::refuseModeChange(std::string_view serverId, std::string_view mode) const {
  if (auto guard = CheckSelfModification(serverId); !guard) return Failure(guard.error().Message());
  // The mode is checked ahead of the engine, so a misspelled mode is named even where no engine is
  // present.
  if (!IsMode(mode))
    return Failure("invalid mode " + base::Quote(mode) + ": must be one of enabled, approval, disabled");
  if (!policy_) return Failure("policy engine not available in standalone mode");
  return std::nullopt;
}

// Parameters are tested one at a time, so a call lacking several hears only of the first:
// server_id, then tool_name, then mode.
base::Result<mcp::CallToolResult> Server::handleSetToolState(const base::Context&, const mcp::CallToolRequest& req) {
  std::string serverId = Param(req, "server_id");
  if (serverId.empty()) return Missing("server_id");
  std::string tool = Param(req, "tool_name");
  if (tool.empty()) return Missing("tool_name");
  std::string mode = Param(req, "mode");
  if (mode.empty()) return Missing("mode");
  if (auto refused = refuseModeChange(serverId, mode)) return *refused;
  // In memory only: the change lasts until the engine reloads its tables.
  policy_->SetToolOverride(kRulesetID, serverId, tool, mode);
  json::object o;
  o["mode"] = mode;
  o["server_id"] = serverId;
  o["tool_name"] = tool;
  o["updated"] = true;
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleBulkSetToolState(const base::Context&,
                                                                 const mcp::CallToolRequest& req) {
  std::string serverId = Param(req, "server_id");
  if (serverId.empty()) return Missing("server_id");
  std::string mode = Param(req, "mode");
  if (mode.empty()) return Missing("mode");
  if (auto refused = refuseModeChange(serverId, mode)) return *refused;
  // Modes set earlier for single tools are cleared first, then one entry with an empty tool name
  // carries the mode for the server. In this order the clearing call cannot touch the new entry.
  policy_->ClearPerToolOverrides(kRulesetID, serverId);
  policy_->SetToolOverride(kRulesetID, serverId, "", mode);
  json::object o;
  o["bulk_applied"] = true;
  o["mode"] = mode;
  o["server_id"] = serverId;
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleAddServer(const base::Context& ctx, const mcp::CallToolRequest& req) {
  std::string name = Param(req, "name");
  if (name.empty()) return Missing("name");
  std::string command = Param(req, "command");
  if (command.empty()) return Missing("command");
  // args is optional: Param gives "" when it is absent, and there is no Missing check. It arrives
  // as one string and is split into the list here.
  std::vector<std::string> args = base::Fields(Param(req, "args"));
  // The guard tests the name because the id is generated below and is not the caller's to choose.
  if (auto guard = CheckSelfModification(name); !guard) return Failure(guard.error().Message());
  // One copy is both tested and called, so a WithAddServerFn running at the same time cannot empty
  // it between the two steps.
  AddServerFn add = addServerFn();
  if (!add) return Failure("add_server not available: gateway not wired (standalone/stdio mode)");
  // The values are matched by position, so they must follow the field order of ServerConfig: ID,
  // Name, Command, Args, Transport. name is copied because the reply still needs it, while args is
  // moved and not used again.
  ServerConfig cfg{base::NewUUIDv4(), name, command, std::move(args), "stdio"};
  if (auto st = add(ctx, cfg); !st) return Failure("add_server failed: " + st.error().Message());
  json::object o;
  o["added"] = true;
  o["name"] = name;
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleCreateRuleset(const base::Context& ctx,
                                                              const mcp::CallToolRequest& req) {
  std::string name = Param(req, "name");
  if (name.empty()) return Missing("name");
  // size() counts bytes: a name of 50 ASCII letters passes and one of 51 is refused.
  if (name.size() > kMaxRulesetName) return Failure("name too long: max 50 characters");
  if (!db_) return Failure("database not available in standalone mode");
  if (auto st = db::ControlPlaneQueries(db_->Write()).CreateMCPRuleset(ctx, base::NewUUIDv4(), name); !st) {
    // text refers to the message inside st, which stays alive until the end of this if block.
    const std::string& text = st.error().Message();
    // A duplicate is recognised only by the wording of the store's error, so this match must
    // follow any change in that message. Other errors are passed on with their own text.
    if (base::Contains(text, "UNIQUE constraint")) return Failure("ruleset already exists: " + name);
    return Failure("create_ruleset failed: " + text);
  }
  json::object o;
  o["created"] = true;
  o["name"] = name;
  return JSON(o);
}

// Neither the store nor the policy engine is involved; the outcome is a file. With dir "proj" and
// name "strict", proj/.corvd/ruleset ends up holding "strict" and a newline.
base::Result<mcp::CallToolResult> Server::handleApplyRuleset(const base::Context&, const mcp::CallToolRequest& req) {
  std::string name = Param(req, "name");
  if (name.empty()) return Missing("name");
  std::string dir = Param(req, "dir");
  // Without a dir the path is relative to the working directory of the process running this
  // server, and the reply shows ".".
  if (dir.empty()) dir = ".";
  fs::path folder = fs::path(dir) / ".corvd";
  // The folder has to exist before the file can be written into it. A failure of the later write
  // leaves the folder in place.
  if (auto st = base::MkdirAll(folder.string(), 0755); !st)
    return Failure("apply_ruleset: mkdir failed: " + st.error().Message());
  if (auto st = base::WriteFileAtomic((folder / "ruleset").string(), name + "\n", 0644); !st)
    return Failure("apply_ruleset: write failed: " + st.error().Message());
  json::object o;
  o["applied"] = true;
  o["dir"] = dir;
  o["name"] = name;
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleRevokeOAuthToken(const base::Context& ctx,
                                                                 const mcp::CallToolRequest& req) {
  std::string serverId = Param(req, "server_id");
  if (serverId.empty()) return Missing("server_id");
  // The pointer is fetched once, so the null check and the Revoke call see the same manager even
  // if WithOAuthManager runs in between.
  oauth::OAuthManager* mgr = oauthMgr();
  if (!mgr) return Failure("oauth not available in standalone mode");
  // The revocation names the server together with kRulesetID, the same ruleset the mode tools work
  // on.
  if (auto st = mgr->Revoke(ctx, serverId, kRulesetID); !st)
    return Failure("revoke_oauth_token failed: " + st.error().Message());
  json::object o;
  o["revoked"] = true;
  o["server_id"] = serverId;
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleAddAllowedCommand(const base::Context& ctx,
                                                                  const mcp::CallToolRequest& req) {
  // The empty check runs on the result of CommandBaseName, so text that it reduces to nothing is
  // also answered as missing. The reduced name is what gets stored and what the reply shows, not
  // the caller's text.
  std::string command = CommandBaseName(Param(req, "command"));
  if (command.empty()) return Missing("command");
  if (!db_) return Failure("database not available in standalone mode");
  if (auto st = db::NativeToolFilterQueries(db_->Write()).AddCommandFilter(ctx, base::NewUUIDv4(), kRulesetID, command);
      !st)
    return Failure("add_allowed_command failed: " + st.error().Message());
  json::object o;
  o["added"] = true;
  o["command"] = command;
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleRemoveAllowedCommand(const base::Context& ctx,
                                                                     const mcp::CallToolRequest& req) {
  // This must be the same reduction that add_allowed_command applies; otherwise a command added in
  // one form might not match when removed.
  std::string command = CommandBaseName(Param(req, "command"));
  if (command.empty()) return Missing("command");
  if (!db_) return Failure("database not available in standalone mode");
  // The filter is found by ruleset and command, since the id made when it was added is not given
  // in that reply.
  if (auto st = db::NativeToolFilterQueries(db_->Write()).DeleteCommandFilter(ctx, kRulesetID, command); !st)
    return Failure("remove_allowed_command failed: " + st.error().Message());
  json::object o;
  o["command"] = command;
  o["removed"] = true;
  return JSON(o);
}

}  // namespace corvd::controlplane
