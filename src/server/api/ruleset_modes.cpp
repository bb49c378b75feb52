// The contents of a ruleset: the access mode of each member server and the mode of each tool
// (or of a whole server, the bulk mode). Each change is stored first and mirrored into the
// policy engine second, so it governs the next call; changes to which servers belong to a
// ruleset, or to a server's mode as a whole, also rewrite the project files of the projects
// whose default it is, in the background.
#include "db/conn.hpp"
#include "db/queries_rulesets.hpp"
#include "policy/engine.hpp"
#include "server/api/groups.hpp"
#include "server/api/rules_shared.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

using base::ErrorKind;

struct AccessModeRequest {
  std::string access_mode;
};
BOOST_DESCRIBE_STRUCT(AccessModeRequest, (), (access_mode))

struct ModeRequest {
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(ModeRequest, (), (mode))

struct ServerModeReply {
  std::string access_mode;
  std::string ruleset_id;
  std::string server_id;
};
BOOST_DESCRIBE_STRUCT(ServerModeReply, (), (access_mode, ruleset_id, server_id))

struct ToolModeReply {
  std::string mode;
  std::string ruleset_id;
  std::string server_id;
  // Empty in the replies about a whole server's bulk mode.
  std::string tool_name;
};
BOOST_DESCRIBE_STRUCT(ToolModeReply, (), (mode, ruleset_id, server_id, tool_name))

Failure Text(ErrorKind kind, std::string message) {
  // Callers pass the bare message, as with Err in the projects group, but the failure is built by
  // JSONText.
  return JSONText(kind, std::move(message));
}

// Shared by the handlers that take a ruleset and a server from the route, so they refuse an empty
// id in the same words.
Failure MissingRulesetOrServer() {
  return Text(ErrorKind::InvalidArgument, "missing profile or server id");
}

Failure MissingTool() {
  return Text(ErrorKind::InvalidArgument, "missing profile, server, or tool name");
}

Failure InvalidAccessMode() {
  return Text(ErrorKind::InvalidArgument,
              "invalid access_mode; valid values: full-access, read-write, read-only, no-access");
}

// Everything that can be refused is checked before the write: the ids, the mode, the store and the
// ruleset. The engine and the project files follow only once the mode is stored.
Result<Reply> handleSetRulesetServerMode(const Ctx& c, const AccessModeRequest& body) {
  const std::string id(c.Param("id")), serverId(c.Param("serverID"));
  if (id.empty() || serverId.empty()) return std::unexpected(MissingRulesetOrServer());
  if (!rules::IsAccessMode(body.access_mode)) return std::unexpected(InvalidAccessMode());
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  // The row itself is not used. The read is there so that an unknown ruleset gets a clear 404
  // instead of whatever the write would make of it.
  if (auto row = db::RulesetQueries(d->Read()).GetRuleset(c.Context(), id); !row) {
    // Only "no rows" means that the ruleset is absent. Any other error is a failing store and is
    // reported as internal, so a database fault does not look like a deleted ruleset.
    if (db::IsNoRows(row.error())) return std::unexpected(Text(ErrorKind::NotFound, "profile not found"));
    return std::unexpected(Text(ErrorKind::Internal, "failed to get profile").Because(row.error()));
  }
  if (auto st = db::RulesetQueries(d->Write())
                    .UpsertRulesetServerMode(c.Context(), newUUID(), id, serverId, body.access_mode);
      !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to set profile server mode").Because(st.error()));
  // Without an engine the mode is still stored and the reply is the same.
  if (auto* policy = rules::Policy(c)) policy->SetRulesetMode(id, serverId, body.access_mode);
  rules::StartRulesetSync(c.server, id);
  return Reply::JSON(ServerModeReply{body.access_mode, id, serverId});
}

// Takes away the server's access mode and asks for nothing else: the overrides of its tools are
// not touched. handleRemoveServerFromRuleset is the one that clears both.
Result<Reply> handleDeleteRulesetServerMode(const Ctx& c, NoBody) {
  const std::string id(c.Param("id")), serverId(c.Param("serverID"));
  if (id.empty() || serverId.empty()) return std::unexpected(MissingRulesetOrServer());
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  if (auto st = db::RulesetQueries(d->Write()).DeleteRulesetServerMode(c.Context(), id, serverId); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to delete profile server mode").Because(st.error()));
  // Must follow the store's delete. In the other order a failed delete would leave the engine
  // without a mode that is still stored.
  if (auto* policy = rules::Policy(c)) policy->DeleteRulesetMode(id, serverId);
  rules::StartRulesetSync(c.server, id);
  return Reply::Status(204);
}

// Lists what the store holds, not what the engine has in memory, so it works without an engine.
Result<Reply> handleListToolOverrides(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(Text(ErrorKind::InvalidArgument, "missing profile id"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  auto rows = db::RulesetQueries(d->Read()).ListToolOverridesByRuleset(c.Context(), id);
  if (!rows) return std::unexpected(Text(ErrorKind::Internal, "failed to list tool overrides").Because(rows.error()));
  return Reply::JSON(*rows);
}

// Sets the mode of one tool. Unlike the server-wide changes it starts no sync of the project
// files, because the ruleset's servers stay the same.
Result<Reply> handleSetToolOverride(const Ctx& c, const ModeRequest& body) {
  const std::string id(c.Param("id")), serverId(c.Param("serverID")), tool(c.Param("toolName"));
  // The empty tool name must be refused here: it is the key under which the bulk mode of the whole
  // server is kept, and this route would overwrite it.
  if (id.empty() || serverId.empty() || tool.empty()) return std::unexpected(MissingTool());
  // Tool modes and access modes are separate sets with separate checks; "read-only", for one, is
  // an access mode and is refused here.
  if (!rules::IsToolMode(body.mode))
    return std::unexpected(Text(ErrorKind::InvalidArgument, "invalid mode; valid values: enabled, approval, disabled"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  if (auto row = db::RulesetQueries(d->Read()).GetRuleset(c.Context(), id); !row) {
    if (db::IsNoRows(row.error())) return std::unexpected(Text(ErrorKind::NotFound, "profile not found"));
    return std::unexpected(Text(ErrorKind::Internal, "failed to verify profile").Because(row.error()));
  }
  // A server id the store does not know fails here, before the engine hears of it.
  if (auto st =
          db::RulesetQueries(d->Write()).UpsertToolOverride(c.Context(), newUUID(), id, serverId, tool, body.mode);
      !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to set tool override").Because(st.error()));
  // Gets the same four values as the store, so that a later delete by ruleset, server and tool
  // finds the entry in both places.
  if (auto* policy = rules::Policy(c)) policy->SetToolOverride(id, serverId, tool, body.mode);
  return Reply::JSON(ToolModeReply{body.mode, id, serverId, tool});
}

Result<Reply> handleDeleteToolOverride(const Ctx& c, NoBody) {
  const std::string id(c.Param("id")), serverId(c.Param("serverID")), tool(c.Param("toolName"));
  // An empty name would delete the server's bulk mode, which has its own route and also needs a
  // sync.
  if (id.empty() || serverId.empty() || tool.empty()) return std::unexpected(MissingTool());
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  if (auto st = db::RulesetQueries(d->Write()).DeleteToolOverride(c.Context(), id, serverId, tool); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to delete tool override").Because(st.error()));
  if (auto* policy = rules::Policy(c)) policy->DeleteToolOverride(id, serverId, tool);
  return Reply::Status(204);
}

// Gives all tools of a server one mode in three steps: drop the overrides of single tools, store
// the bulk mode, make the server a member of the ruleset. Unlike handleSetToolOverride it does not
// read the ruleset first.
Result<Reply> handleSetBulkMode(const Ctx& c, const ModeRequest& body) {
  const std::string id(c.Param("id")), serverId(c.Param("serverID"));
  if (id.empty() || serverId.empty()) return std::unexpected(MissingRulesetOrServer());
  if (!rules::IsToolMode(body.mode)) return std::unexpected(Text(ErrorKind::InvalidArgument, "invalid mode"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  db::RulesetQueries write(d->Write());
  // Fetched once for the three steps and null without an engine, hence the test at each use.
  auto* policy = rules::Policy(c);
  if (auto st = write.DeletePerToolOverrides(c.Context(), id, serverId); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to clear per-tool overrides").Because(st.error()));
  // Each engine change directly follows its own write and does not wait for the end. Should the
  // next write fail, the store and the engine have both dropped the single overrides and still
  // agree.
  if (policy) policy->ClearPerToolOverrides(id, serverId);
  // The bulk mode is an override with an empty tool name. For example, the mode "approval" is
  // stored for the ruleset, the server and "", and the reply shows tool_name as "".
  if (auto st = write.UpsertToolOverride(c.Context(), newUUID(), id, serverId, "", body.mode); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to set bulk mode").Because(st.error()));
  if (policy) policy->SetToolOverride(id, serverId, "", body.mode);
  // The server becomes a member of the ruleset at full access; a failure here changes nothing
  // of the reply.
  if (write.UpsertRulesetServerMode(c.Context(), newUUID(), id, serverId, policy::kAccessFull) && policy)
    policy->SetRulesetMode(id, serverId, policy::kAccessFull);
  // Needed because the step above can add a server to the ruleset, which changes the files of the
  // projects that use it.
  rules::StartRulesetSync(c.server, id);
  return Reply::JSON(ToolModeReply{body.mode, id, serverId, ""});
}

// Undoes only the entry with the empty tool name. The single overrides cleared when the bulk mode
// was set do not come back, and the server keeps the access mode it was given then.
Result<Reply> handleDeleteBulkMode(const Ctx& c, NoBody) {
  const std::string id(c.Param("id")), serverId(c.Param("serverID"));
  if (id.empty() || serverId.empty()) return std::unexpected(MissingRulesetOrServer());
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  if (auto st = db::RulesetQueries(d->Write()).DeleteToolOverride(c.Context(), id, serverId, ""); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to delete bulk mode").Because(st.error()));
  // The empty name has to match the one handleSetBulkMode uses; with another text the engine would
  // keep the bulk mode after the store has dropped it.
  if (auto* policy = rules::Policy(c)) policy->DeleteToolOverride(id, serverId, "");
  rules::StartRulesetSync(c.server, id);
  return Reply::Status(204);
}

// Removes all that the ruleset holds about a server: the tool overrides and the access mode, first
// in the store and then in the engine.
Result<Reply> handleRemoveServerFromRuleset(const Ctx& c, NoBody) {
  const std::string id(c.Param("id")), serverId(c.Param("serverID"));
  if (id.empty() || serverId.empty())
    return std::unexpected(Text(ErrorKind::InvalidArgument, "missing ruleset or server id"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  db::RulesetQueries write(d->Write());
  // Goes first because its failure ends the request, at a point where the access mode and the
  // engine are still untouched.
  if (auto st = write.DeleteServerToolOverrides(c.Context(), id, serverId); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to remove server").Because(st.error()));
  (void)write.DeleteRulesetServerMode(c.Context(), id, serverId);
  // Two calls, since the engine keeps tool overrides and access modes apart, as the store does;
  // leaving one out would let the removed server go on being governed by old entries.
  if (auto* policy = rules::Policy(c)) {
    policy->DeleteServerOverrides(id, serverId);
    policy->DeleteRulesetMode(id, serverId);
  }
  rules::StartRulesetSync(c.server, id);
  return Reply::Status(204);
}

// Given to Typed by the three routes that take a body; the other routes of this table have none.
Failure BadModeBody() {
  return JSONText(ErrorKind::InvalidArgument, "invalid request body");
}

}  // namespace

// The placeholders are id, serverID and toolName, and the handlers ask c.Param for exactly these,
// capitals included. Rename one here and the handlers that read it have to change too.
std::vector<Row> RulesetModeRows() {
  return {
      {"PUT", "/api/rulesets/{id}/servers/{serverID}/mode", "handleSetRulesetServerMode",
       Typed(handleSetRulesetServerMode, BadModeBody())},
      {"DELETE", "/api/rulesets/{id}/servers/{serverID}/mode", "handleDeleteRulesetServerMode",
       Typed(handleDeleteRulesetServerMode)},
      {"GET", "/api/rulesets/{id}/tool-overrides", "handleListToolOverrides", Typed(handleListToolOverrides)},
      {"PUT", "/api/rulesets/{id}/servers/{serverID}/tools/{toolName}/mode", "handleSetToolOverride",
       Typed(handleSetToolOverride, BadModeBody())},
      {"DELETE", "/api/rulesets/{id}/servers/{serverID}/tools/{toolName}/mode", "handleDeleteToolOverride",
       Typed(handleDeleteToolOverride)},
      {"PUT", "/api/rulesets/{id}/servers/{serverID}/bulk-mode", "handleSetBulkMode",
       Typed(handleSetBulkMode, BadModeBody())},
      {"DELETE", "/api/rulesets/{id}/servers/{serverID}/bulk-mode", "handleDeleteBulkMode",
       Typed(handleDeleteBulkMode)},
      {"DELETE", "/api/rulesets/{id}/servers/{serverID}", "handleRemoveServerFromRuleset",
       Typed(handleRemoveServerFromRuleset)},
  };
}

}  // namespace corvd::server
