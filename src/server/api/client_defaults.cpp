// The default ruleset of each AI client: used for its calls when no project binding, project
// or project marker decides, before the global default. Stored first, then given to the
// resolver, so the next call uses it.
#include <map>

#include "db/conn.hpp"
#include "db/queries_rulesets.hpp"
#include "policy/resolver.hpp"
#include "server/api/groups.hpp"
#include "server/api/rules_shared.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

using base::ErrorKind;

struct SetDefaultRequest {
  std::string ruleset_id;
};
// Reflection sees only the members listed here, so a new field must be added to this list as well
// as to the struct.
BOOST_DESCRIBE_STRUCT(SetDefaultRequest, (), (ruleset_id))

struct ClientDefaultReply {
  std::string client;
  std::string ruleset_id;
  // Empty when the ruleset's name could not be looked up; the id is still given, so a reader
  // should not take an empty name for a missing default.
  std::string ruleset_name;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ClientDefaultReply, (), (client, ruleset_id, ruleset_name, updated_at))

struct SetDefaultReply {
  std::string client;
  std::string ruleset_id;
};
BOOST_DESCRIBE_STRUCT(SetDefaultReply, (), (client, ruleset_id))

Failure Text(ErrorKind kind, std::string message) {
  return JSONText(kind, std::move(message));
}

// Shared by the get, set and delete handlers, which check the path parameter before they touch the
// database.
Failure MissingClient() {
  return Text(ErrorKind::InvalidArgument, "missing client name");
}

// Joins two queries in memory rather than asking for each name separately. If either query fails
// the whole request fails, so a partial list is not returned.
Result<Reply> handleListClientDefaults(const Ctx& c, NoBody) {
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  db::RulesetQueries q(d->Read());
  auto rows = q.ListClientDefaultRulesets(c.Context());
  if (!rows) return std::unexpected(Text(ErrorKind::Internal, "failed to list client defaults").Because(rows.error()));
  auto rulesets = q.ListRulesets(c.Context());
  if (!rulesets) return std::unexpected(Text(ErrorKind::Internal, "failed to list profiles").Because(rulesets.error()));
  // Ruleset id to name. A default whose ruleset is not in the map stays in the reply with an empty
  // name.
  std::map<std::string, std::string> names;
  for (const auto& r : *rulesets) names[r.id] = r.name;
  std::vector<ClientDefaultReply> out;
  for (const auto& row : *rows) {
    auto name = names.find(row.ruleset_id);
    out.push_back({row.client, row.ruleset_id, name == names.end() ? std::string() : name->second, row.updated_at});
  }
  return Reply::JSON(out);
}

Result<Reply> handleGetClientDefault(const Ctx& c, NoBody) {
  const std::string client(c.Param("client"));
  if (client.empty()) return std::unexpected(MissingClient());
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  db::RulesetQueries q(d->Read());
  auto row = q.GetClientDefaultRuleset(c.Context(), client);
  if (!row) {
    // Having no default is an expected answer and gets its own NotFound message; any other error
    // is Internal and carries its cause.
    if (db::IsNoRows(row.error()))
      return std::unexpected(Text(ErrorKind::NotFound, "no default profile set for this client"));
    return std::unexpected(Text(ErrorKind::Internal, "failed to get client default").Because(row.error()));
  }
  std::string name;
  // The name is a courtesy here: if this lookup fails, the default is still returned, with an
  // empty name.
  if (auto r = q.GetRuleset(c.Context(), row->ruleset_id)) name = r->name;
  return Reply::JSON(ClientDefaultReply{row->client, row->ruleset_id, name, row->updated_at});
}

// Three steps in a fixed order: confirm the ruleset exists, store the choice, then update the
// resolver in memory. An early return at any step leaves the later ones undone, so a failed write
// does not change what the resolver uses.
Result<Reply> handleSetClientDefault(const Ctx& c, const SetDefaultRequest& body) {
  const std::string client(c.Param("client"));
  if (client.empty()) return std::unexpected(MissingClient());
  if (body.ruleset_id.empty()) return std::unexpected(Text(ErrorKind::InvalidArgument, "ruleset_id is required"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  // Checking first lets an unknown ruleset id be answered as NotFound instead of surfacing as a
  // write error. The check and the write are separate statements, so they do not form one
  // transaction.
  if (auto r = db::RulesetQueries(d->Read()).GetRuleset(c.Context(), body.ruleset_id); !r) {
    if (db::IsNoRows(r.error())) return std::unexpected(Text(ErrorKind::NotFound, "profile not found"));
    return std::unexpected(Text(ErrorKind::Internal, "failed to verify profile").Because(r.error()));
  }
  if (auto st = db::RulesetQueries(d->Write()).UpsertClientDefaultRuleset(c.Context(), client, body.ruleset_id); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to set client default").Because(st.error()));
  // Without a resolver this step is skipped and the request still succeeds, since the choice is
  // already in the database.
  if (auto* resolver = rules::Resolver(c)) resolver->SetClientDefault(client, body.ruleset_id);
  return Reply::JSON(SetDefaultReply{client, body.ruleset_id});
}

// Removes the stored row before the resolver's copy, so a failed delete leaves both in place.
// There is no NotFound branch as in the get handler: any error from the delete is Internal.
// Success answers 204 with no body.
Result<Reply> handleDeleteClientDefault(const Ctx& c, NoBody) {
  const std::string client(c.Param("client"));
  if (client.empty()) return std::unexpected(MissingClient());
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  if (auto st = db::RulesetQueries(d->Write()).DeleteClientDefaultRuleset(c.Context(), client); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to delete client default").Because(st.error()));
  if (auto* resolver = rules::Resolver(c)) resolver->RemoveClientDefault(client);
  return Reply::Status(204);
}

}  // namespace

// The {client} segment is what the handlers read with Param("client"). The list path has one
// segment fewer than the others, so a client called "defaults" does not collide with it. Only the
// PUT handler takes a decoded body, hence the extra failure given to Typed for a body that cannot
// be read.
std::vector<Row> ClientDefaultRows() {
  return {
      {"GET", "/api/clients/defaults", "handleListClientDefaults", Typed(handleListClientDefaults)},
      {"GET", "/api/clients/{client}/ruleset", "handleGetClientDefault", Typed(handleGetClientDefault)},
      {"PUT", "/api/clients/{client}/ruleset", "handleSetClientDefault",
       Typed(handleSetClientDefault, JSONText(ErrorKind::InvalidArgument, "invalid request body"))},
      {"DELETE", "/api/clients/{client}/ruleset", "handleDeleteClientDefault", Typed(handleDeleteClientDefault)},
  };
}

}  // namespace corvd::server
