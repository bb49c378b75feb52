// Exec sessions: the runs of `corvd exec` register here when they start and remove themselves
// when they end. The daemon's registry (which the gateway reads) answers at once; the store row, from which the open
// sessions come back after a restart, is written as background work of the server, so the
// reply never waits for it and a stop of the daemon waits for the write.
#include "gateway/exec_sessions.hpp"

#include "db/queries_exec_sessions.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

using base::ErrorKind;

struct CreateExecSessionRequest {
  std::string id;
  std::string profile;
  std::string project_root;
};
BOOST_DESCRIBE_STRUCT(CreateExecSessionRequest, (), (id, profile, project_root))

// The registry comes with the gateway; without one the routes have nothing to serve.
Failure NoGateway() {
  return Plain(ErrorKind::Unavailable, "gateway not running");
}

Result<Reply> handleCreateExecSession(const Ctx& c, NoBody) {
  CreateExecSessionRequest body;
  if (auto st = DecodeBody(c.HTTP().Body(), body); !st)
    return std::unexpected(Plain(ErrorKind::InvalidArgument, "invalid request body: " + st.error().Message()));
  if (body.id.empty()) return std::unexpected(Plain(ErrorKind::InvalidArgument, "id is required"));
  auto* sessions = c.server.ExecSessions();
  if (!sessions) return std::unexpected(NoGateway());
  sessions->Register({body.id, body.profile, body.project_root, "", std::chrono::system_clock::now()});
  if (db::DB* d = c.server.Database()) {
    (void)c.server.Background().Go(std::nullopt, [d, body = std::move(body)](const base::Context& ctx) {
      (void)db::ExecSessionQueries(d->Write()).InsertExecSession(ctx, body.id, body.profile, body.project_root);
    });
  }
  return Reply::Status(201);
}

Result<Reply> handleListExecSessions(const Ctx& c, NoBody) {
  auto* sessions = c.server.ExecSessions();
  if (!sessions) return std::unexpected(NoGateway());
  boost::json::array out;
  sessions->Range([&](const std::string&, const gateway::ExecSessionRecord& r) {
    out.push_back(gateway::ExecSessionJSON(r));
    return true;
  });
  return Reply::JSON(std::move(out));
}

Result<Reply> handleDeleteExecSession(const Ctx& c, NoBody) {
  const std::string id(c.Param("exec_session_id"));
  if (id.empty()) return std::unexpected(Plain(ErrorKind::InvalidArgument, "exec_session_id is required"));
  auto* sessions = c.server.ExecSessions();
  if (!sessions) return std::unexpected(NoGateway());
  sessions->Deregister(id);
  if (db::DB* d = c.server.Database()) {
    (void)c.server.Background().Go(std::nullopt, [d, id](const base::Context& ctx) {
      (void)db::ExecSessionQueries(d->Write()).EndExecSession(ctx, id);
    });
  }
  return Reply::Status(204);
}

}  // namespace

std::vector<Row> ExecSessionRows() {
  return {
      {"GET", "/api/exec-sessions", "handleListExecSessions", Typed(handleListExecSessions)},
      {"POST", "/api/exec-sessions", "handleCreateExecSession", Typed(handleCreateExecSession)},
      {"DELETE", "/api/exec-sessions/{exec_session_id}", "handleDeleteExecSession", Typed(handleDeleteExecSession)},
  };
}

}  // namespace corvd::server
