// The native tools' governance, mounted only with a gateway and behind its Origin guard: the
// tools server's mode check and audit report, and each ruleset's command and path filters.
// The work is the gateway's native filters'; these rows decode, check and word the answers.
#include <cstdlib>

#include "gateway/endpoints.hpp"
#include "gateway/gateway.hpp"
#include "http/reply.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct AuditReply {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(AuditReply, (), (ok))

struct CommandList {
  std::vector<std::string> commands;
};
BOOST_DESCRIBE_STRUCT(CommandList, (), (commands))

struct PathList {
  std::vector<db::NativePathFilter> paths;
};
BOOST_DESCRIBE_STRUCT(PathList, (), (paths))

struct AddedCommand {
  std::string command;
};
BOOST_DESCRIBE_STRUCT(AddedCommand, (), (command))

Failure InvalidBody() {
  return Plain(base::ErrorKind::InvalidArgument, "invalid JSON body");
}

// The gateway's refusals as plain texts with their kinds' statuses; an interpreter as 422
// with a JSON body. A failed store call keeps the route's fixed text in the reply and gives the
// store's error to the log line of the 500.
Failure Refusal(const base::Error& err, std::string_view storeText = {}) {
  if (err.Is(base::ErrorKind::PermissionDenied))
    return JSONObject(base::ErrorKind::InvalidArgument, err.Message()).WithStatus(422);
  if (!storeText.empty() && err.Is(base::ErrorKind::Internal) && err.Message().starts_with(storeText))
    return Plain(base::ErrorKind::Internal, std::string(storeText)).Because(err);
  return Plain(err.Kind(), err.Message());
}

// The routes are mounted only with a gateway.
gateway::NativeFilters& Filters(const Ctx& c) {
  return c.server.Gateway()->Filters();
}

Result<Reply> HandleToolsGovernanceCheck(const Ctx& c, const gateway::ToolsGovernanceCheckRequest& req) {
  auto reply = Filters(c).ToolsGovernanceCheck(c.Context(), req);
  if (!reply) return std::unexpected(Refusal(reply.error()));
  return Reply::JSON(*reply);
}

Result<Reply> HandleToolsGovernanceAudit(const Ctx& c, const gateway::ToolsGovernanceAuditRequest& req) {
  if (auto st = Filters(c).ToolsGovernanceAudit(c.Context(), req); !st) return std::unexpected(Refusal(st.error()));
  return Reply::JSON(AuditReply{});
}

Result<Reply> HandleNativeFilterPathExecutables(const Ctx&, NoBody) {
  const char* path = std::getenv("PATH");
  auto found = gateway::ListPathExecutables(path ? path : "");
  if (found.empty()) return Reply::JSON(boost::json::value(nullptr));
  return Reply::JSON(found);
}

Result<Reply> HandleNativeFilterListCommands(const Ctx& c, NoBody) {
  auto list = Filters(c).ListCommandFilters(c.Context(), c.Param("id"));
  if (!list) return std::unexpected(Refusal(list.error(), gateway::kListCommandsFailed));
  return Reply::JSON(CommandList{std::move(*list)});
}

Result<Reply> HandleNativeFilterAddCommand(const Ctx& c, const gateway::NativeCommandRequest& req) {
  auto stored = Filters(c).AddCommandFilter(c.Context(), c.Param("id"), req.command);
  if (!stored) return std::unexpected(Refusal(stored.error(), gateway::kAddCommandFailed));
  return Reply::JSON(AddedCommand{*stored}, 201);
}

Result<Reply> HandleNativeFilterDeleteCommand(const Ctx& c, NoBody) {
  Filters(c).DeleteCommandFilter(c.Context(), c.Param("id"), c.Param("command"));
  return Reply::Status(204);
}

Result<Reply> HandleNativeFilterListPaths(const Ctx& c, NoBody) {
  auto list = Filters(c).ListPathFilters(c.Context(), c.Param("id"));
  if (!list) return std::unexpected(Refusal(list.error(), gateway::kListPathsFailed));
  return Reply::JSON(PathList{std::move(*list)});
}

Result<Reply> HandleNativeFilterAddPath(const Ctx& c, const gateway::NativePathRequest& req) {
  auto added = Filters(c).AddPathFilter(c.Context(), c.Param("id"), req.path);
  if (!added) return std::unexpected(Refusal(added.error(), gateway::kAddPathFailed));
  return Reply::JSON(*added, 201);
}

Result<Reply> HandleNativeFilterDeletePath(const Ctx& c, NoBody) {
  Filters(c).DeletePathFilter(c.Context(), c.Param("path_id"));
  return Reply::Status(204);
}

// The gateway's Origin guard in front of a row; 404 when the server has no gateway.
BoundHandler Guarded(BoundHandler fn) {
  return [fn = std::move(fn)](Server& s, http::ResponseWriter& w, http::Request& r) {
    if (!s.Gateway()) {
      http::NotFoundHandler(w, r);
      return;
    }
    gateway::originGuard()([&](http::ResponseWriter& gw, http::Request& gr) { fn(s, gw, gr); })(w, r);
  };
}

}  // namespace

std::vector<Row> GovernanceRows() {
  return {
      {"POST", "/api/tools-governance/check", "HandleToolsGovernanceCheck",
       Guarded(Typed(HandleToolsGovernanceCheck, InvalidBody()))},
      {"POST", "/api/tools-governance/audit", "HandleToolsGovernanceAudit",
       Guarded(Typed(HandleToolsGovernanceAudit, InvalidBody()))},
      {"GET", "/api/native-filters/path-executables", "HandleNativeFilterPathExecutables",
       Guarded(Typed(HandleNativeFilterPathExecutables))},
      {"GET", "/api/rulesets/{id}/native-filters/commands", "HandleNativeFilterListCommands",
       Guarded(Typed(HandleNativeFilterListCommands))},
      {"POST", "/api/rulesets/{id}/native-filters/commands", "HandleNativeFilterAddCommand",
       Guarded(Typed(HandleNativeFilterAddCommand, InvalidBody()))},
      {"DELETE", "/api/rulesets/{id}/native-filters/commands/{command}", "HandleNativeFilterDeleteCommand",
       Guarded(Typed(HandleNativeFilterDeleteCommand))},
      {"GET", "/api/rulesets/{id}/native-filters/paths", "HandleNativeFilterListPaths",
       Guarded(Typed(HandleNativeFilterListPaths))},
      {"POST", "/api/rulesets/{id}/native-filters/paths", "HandleNativeFilterAddPath",
       Guarded(Typed(HandleNativeFilterAddPath, InvalidBody()))},
      {"DELETE", "/api/rulesets/{id}/native-filters/paths/{path_id}", "HandleNativeFilterDeletePath",
       Guarded(Typed(HandleNativeFilterDeletePath))},
  };
}

}  // namespace corvd::server
