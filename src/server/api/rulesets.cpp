// Rulesets ("profiles" to users): the records themselves, listed, created, read, renamed,
// deleted and cloned. The store changes first; the policy engine and the resolver follow only
// after it succeeded, so a new name or a deleted ruleset applies to the next call.
#include <map>

#include "base/strings.hpp"
#include "db/conn.hpp"
#include "db/queries_project_bindings.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_rulesets.hpp"
#include "policy/engine.hpp"
#include "policy/resolver.hpp"
#include "registry/registry.hpp"
#include "server/api/groups.hpp"
#include "server/api/rules_shared.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

using base::ErrorKind;
namespace json = boost::json;

// Create and clone refuse this exact name, and update keeps the default ruleset from being given a
// different one. The comparison is case-sensitive and does no trimming.
constexpr std::string_view kReservedName = "default";

// Shared body of create, update and clone. Each of those handlers refuses an empty name before it
// touches the store.
struct NameRequest {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(NameRequest, (), (name))

struct RenameReply {
  // Both fields come from the request itself, the id from the path and the name from the body, so
  // a rename is answered without reading the row again.
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RenameReply, (), (id, name))

Failure Text(ErrorKind kind, std::string message) {
  return JSONText(kind, std::move(message));
}

// Keeps a database NULL apart from an empty text: NULL becomes JSON null, while a valid "" stays
// "".
json::value NullableText(const db::NullString& s) {
  return s.Valid ? json::value(s.String) : json::value(nullptr);
}

// The reply record of a ruleset; absent lists are null.
json::object RulesetJSON(const db::Ruleset& r, std::optional<json::array> serverModes,
                         std::optional<json::array> toolOverrides) {
  json::object o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["is_default"] = r.is_default;
  o["source"] = r.source;
  o["migrated_from"] = NullableText(r.migrated_from);
  o["created_at"] = r.created_at;
  o["updated_at"] = r.updated_at;
  o["token_optimizer_policy_id"] = NullableText(r.token_optimizer_policy_id);
  // An empty list and an absent one differ in the reply: json::array() gives [], std::nullopt
  // gives null. Create, get and clone pass nullopt for the overrides, which they do not load, so
  // null there does not mean that the ruleset has none.
  o["server_modes"] = serverModes ? json::value(std::move(*serverModes)) : json::value(nullptr);
  o["tool_overrides"] = toolOverrides ? json::value(std::move(*toolOverrides)) : json::value(nullptr);
  return o;
}

// List and get both build their entries here, so the two routes keep one shape. The name comes
// from the server inventory in the list and from the query row in get.
json::object ServerModeJSON(const std::string& serverId, const std::string& serverName, const std::string& mode) {
  return {{"server_id", serverId}, {"server_name", serverName}, {"access_mode", mode}};
}

// The ruleset of the path, with the failures get, update and delete share.
Result<db::Ruleset> ReadRuleset(const Ctx& c, db::DB& d, std::string_view id) {
  auto row = db::RulesetQueries(d.Read()).GetRuleset(c.Context(), id);
  if (row) return std::move(*row);
  // A missing row is told apart from a failed read, so that a database error is not reported as a
  // ruleset that does not exist. The underlying error is attached to the internal failure alone.
  if (db::IsNoRows(row.error())) return std::unexpected(Text(ErrorKind::NotFound, "profile not found"));
  return std::unexpected(Text(ErrorKind::Internal, "failed to get profile").Because(row.error()));
}

// Recognises a name conflict by the capitals "UNIQUE" in the database's message, so "UNIQUE
// constraint failed" matches and "unique" does not. The handlers do not look the name up
// beforehand. They leave the decision to the write itself, which leaves no gap between a check and
// the write for a second request to slip into.
bool IsUnique(const base::Error& err) {
  return base::Contains(err.Message(), "UNIQUE");
}

Failure MissingID() {
  return Text(ErrorKind::InvalidArgument, "missing profile id");
}

// Fetches the rulesets, all server modes and all tool overrides with one query each, then joins
// them in memory by ruleset id, so the number of queries does not grow with the number of
// rulesets. A failure in any of these three fails the whole reply; the server names are optional.
Result<Reply> handleListRulesets(const Ctx& c, NoBody) {
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  db::RulesetQueries q(d->Read());
  auto rulesets = q.ListRulesets(c.Context());
  if (!rulesets) return std::unexpected(Text(ErrorKind::Internal, "failed to list profiles").Because(rulesets.error()));
  auto modes = q.ListRulesetServerModes(c.Context());
  if (!modes)
    return std::unexpected(Text(ErrorKind::Internal, "failed to load profile server modes").Because(modes.error()));
  // The names are a courtesy: without the inventory they are empty.
  std::map<std::string, std::string> names;
  if (auto* inventory = c.server.Inventory()) {
    if (auto servers = inventory->ListServers(c.Context()))
      for (const auto& s : *servers) names[s.id] = s.name;
  }
  // Groups the modes by ruleset, keeping the query's order within each group. A mode whose server
  // is not in the inventory is still listed, with an empty name.
  std::map<std::string, json::array> modesBy;
  for (const auto& m : *modes) {
    auto name = names.find(m.server_id);
    modesBy[m.ruleset_id].push_back(
        ServerModeJSON(m.server_id, name == names.end() ? std::string() : name->second, m.access_mode));
  }
  auto overrides = q.ListAllToolOverrides(c.Context());
  if (!overrides)
    return std::unexpected(Text(ErrorKind::Internal, "failed to load tool overrides").Because(overrides.error()));
  // Same grouping for the tool overrides. With two rows for ruleset A and one for B, the map holds
  // a list of two and a list of one, and a ruleset C has no entry at all.
  std::map<std::string, json::array> overridesBy;
  for (const auto& o : *overrides) overridesBy[o.ruleset_id].push_back(ToJSON(o));
  json::array out;
  for (const auto& r : *rulesets) {
    auto m = modesBy.find(r.id);
    auto o = overridesBy.find(r.id);
    // A ruleset without an entry gets [] here, not null, because the lists were loaded and are
    // known to be empty. The lists are moved out of the maps, so the maps must not be read again
    // after this loop.
    out.push_back(RulesetJSON(r, m == modesBy.end() ? json::array() : std::move(m->second),
                              o == overridesBy.end() ? json::array() : std::move(o->second)));
  }
  return Reply::JSON(std::move(out));
}

// Validates the name before asking for the store, so a bad name is reported as such even when no
// database is available.
Result<Reply> handleCreateRuleset(const Ctx& c, const NameRequest& body) {
  if (body.name.empty()) return std::unexpected(Text(ErrorKind::InvalidArgument, "profile name is required"));
  if (body.name == kReservedName)
    return std::unexpected(Text(ErrorKind::InvalidArgument, "profile name 'default' is reserved"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  // The id is generated here rather than by the store. The inserted row comes back and supplies
  // the timestamps and other stored columns of the reply.
  auto row = db::RulesetQueries(d->Write()).InsertRuleset(c.Context(), newUUID(), body.name);
  if (!row) {
    if (IsUnique(row.error()))
      return std::unexpected(Text(ErrorKind::AlreadyExists, "a profile with that name already exists"));
    return std::unexpected(Text(ErrorKind::Internal, "failed to create profile").Because(row.error()));
  }
  // The resolver may be absent, in which case the stored row is all there is to change. It is
  // given the id and name from the row, not from the request.
  if (auto* resolver = rules::Resolver(c)) resolver->UpdateRuleset(row->id, row->name);
  // Nothing has been attached to the new ruleset yet, so its server modes are given as [] without
  // a query.
  return Reply::JSON(RulesetJSON(*row, json::array(), std::nullopt), 201);
}

Result<Reply> handleGetRuleset(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingID());
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  auto row = ReadRuleset(c, *d, id);
  if (!row) return std::unexpected(row.error());
  // The rows of this query carry the server name themselves, so unlike the list this route does
  // not need the inventory.
  auto modes = db::RulesetQueries(d->Read()).ListRulesetServerModesByRuleset(c.Context(), id);
  if (!modes) return std::unexpected(Text(ErrorKind::Internal, "failed to load server modes").Because(modes.error()));
  json::array list;
  for (const auto& m : *modes) list.push_back(ServerModeJSON(m.server_id, m.server_name, m.access_mode));
  return Reply::JSON(RulesetJSON(*row, std::move(list), std::nullopt));
}

Result<Reply> handleUpdateRuleset(const Ctx& c, const NameRequest& body) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingID());
  if (body.name.empty()) return std::unexpected(Text(ErrorKind::InvalidArgument, "profile name is required"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  // Read before the write for two reasons: an unknown id is answered with not found, and the row
  // tells whether this is the default ruleset.
  auto row = ReadRuleset(c, *d, id);
  if (!row) return std::unexpected(row.error());
  // The default ruleset may be sent its own name: "default" passes and is written again, while
  // "work" is refused.
  if (row->is_default == 1 && body.name != kReservedName)
    return std::unexpected(Text(ErrorKind::InvalidArgument, "cannot rename the default profile"));
  if (auto st = db::RulesetQueries(d->Write()).UpdateRulesetName(c.Context(), body.name, id); !st) {
    if (IsUnique(st.error()))
      return std::unexpected(Text(ErrorKind::AlreadyExists, "a profile with that name already exists"));
    return std::unexpected(Text(ErrorKind::Internal, "failed to update profile").Because(st.error()));
  }
  if (auto* resolver = rules::Resolver(c)) resolver->UpdateRuleset(id, body.name);
  return Reply::JSON(RenameReply{id, body.name});
}

// The order matters: all refusals come first, then the binding ids are collected, then the store
// deletes, and last the policy engine and resolver forget the ruleset. A failed delete returns
// before either engine is touched, so they keep matching the store.
Result<Reply> handleDeleteRuleset(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingID());
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  auto row = ReadRuleset(c, *d, id);
  if (!row) return std::unexpected(row.error());
  if (row->is_default == 1)
    return std::unexpected(Text(ErrorKind::InvalidArgument, "cannot delete the default profile"));
  // The store would drop the attachment with the ruleset and leave the project's folder with
  // no default, so its calls would run under no tool modes at all: refuse while one uses it.
  auto users = db::ProjectQueries(d->Read()).ListProjectsDefaultingToRuleset(c.Context(), id);
  if (!users) return std::unexpected(Text(ErrorKind::Internal, "failed to delete profile").Because(users.error()));
  // Names just the first project found, even if several use the ruleset; the next attempt names
  // another once that one is changed. A project with an empty path is shown as "Global Default",
  // since the message would otherwise end in nothing.
  if (!users->empty()) {
    const auto& p = users->front();
    const std::string project = p.path.empty() ? std::string("Global Default") : p.path;
    return std::unexpected(
        rules::ErrorText(ErrorKind::AlreadyExists, "profile is the default profile of project " + project));
  }
  // The store drops the ruleset's pointer bindings with it; the resolver drops them too, so
  // their folders resolve now as they will after a restart.
  std::vector<std::string> bindings;
  // Has to run before the delete: afterwards the rows are gone from the store and their ids could
  // no longer be looked up for the resolver.
  if (auto all = db::ListProjectBindings(c.Context(), d->Read()))
    for (const auto& b : *all)
      if (b.RulesetID == id) bindings.push_back(b.ID);
  if (auto st = db::RulesetQueries(d->Write()).DeleteRuleset(c.Context(), id); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to delete profile").Because(st.error()));
  if (auto* policy = rules::Policy(c)) policy->DeleteRulesetOverrides(id);
  if (auto* resolver = rules::Resolver(c)) {
    resolver->RemoveRuleset(id);
    for (const auto& b : bindings) resolver->RemoveBinding(b);
  }
  // Started last, when the store and both engines have already dropped the ruleset, so it does not
  // begin from the old state.
  rules::StartInjectionReconcile(c.server);
  return Reply::Status(204);
}

// Creates a new ruleset and copies the source's tool overrides into it. Server modes are not
// copied by this handler, and the reply shows them as [].
Result<Reply> handleCloneRuleset(const Ctx& c, const NameRequest& body) {
  const std::string source(c.Param("id"));
  if (source.empty()) return std::unexpected(MissingID());
  if (body.name.empty()) return std::unexpected(Text(ErrorKind::InvalidArgument, "profile name is required"));
  if (body.name == kReservedName)
    return std::unexpected(Text(ErrorKind::InvalidArgument, "profile name 'default' is reserved"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  // Checked before the insert, since a wrong source id would otherwise leave behind a new, empty
  // ruleset. ReadRuleset is not used because the messages here speak of the source profile.
  if (auto src = db::RulesetQueries(d->Read()).GetRuleset(c.Context(), source); !src) {
    if (db::IsNoRows(src.error())) return std::unexpected(Text(ErrorKind::NotFound, "source profile not found"));
    return std::unexpected(Text(ErrorKind::Internal, "failed to verify source profile").Because(src.error()));
  }
  db::RulesetQueries write(d->Write());
  auto row = write.InsertRuleset(c.Context(), newUUID(), body.name);
  if (!row) {
    if (IsUnique(row.error()))
      return std::unexpected(Text(ErrorKind::AlreadyExists, "a profile with that name already exists"));
    return std::unexpected(Text(ErrorKind::Internal, "failed to create cloned profile").Because(row.error()));
  }
  // On failure the new row stays, without tool modes, and the engines are not told.
  if (auto st = write.CloneRulesetToolOverrides(c.Context(), row->id, source); !st)
    return std::unexpected(Text(ErrorKind::Internal, "failed to clone tool overrides").Because(st.error()));
  // The copy is made inside the store, so the policy engine has not seen it. The new rows are read
  // back by the new id and handed over one at a time.
  if (auto* policy = rules::Policy(c)) {
    if (auto copied = db::RulesetQueries(d->Read()).ListToolOverridesByRuleset(c.Context(), row->id))
      for (const auto& o : *copied) policy->SetToolOverride(row->id, o.server_id, o.tool_name, o.mode);
  }
  // The resolver learns of the clone after the policy engine was given its overrides, so the
  // ruleset is not announced ahead of its tool modes.
  if (auto* resolver = rules::Resolver(c)) resolver->UpdateRuleset(row->id, row->name);
  // The overrides are null here even when some were copied; the list route returns them.
  return Reply::JSON(RulesetJSON(*row, json::array(), std::nullopt), 201);
}

Failure BadRulesetBody() {
  return JSONText(ErrorKind::InvalidArgument, "invalid request body");
}

}  // namespace

// The {id} in these paths must keep its name, because the handlers fetch it with c.Param("id").
// Handlers that take a NameRequest are registered with a failure for the body; those taking NoBody
// need none.
std::vector<Row> RulesetRows() {
  return {
      {"GET", "/api/rulesets", "handleListRulesets", Typed(handleListRulesets)},
      {"POST", "/api/rulesets", "handleCreateRuleset", Typed(handleCreateRuleset, BadRulesetBody())},
      {"GET", "/api/rulesets/{id}", "handleGetRuleset", Typed(handleGetRuleset)},
      {"PUT", "/api/rulesets/{id}", "handleUpdateRuleset", Typed(handleUpdateRuleset, BadRulesetBody())},
      {"DELETE", "/api/rulesets/{id}", "handleDeleteRuleset", Typed(handleDeleteRuleset)},
      {"POST", "/api/rulesets/{id}/clone", "handleCloneRuleset", Typed(handleCloneRuleset, BadRulesetBody())},
  };
}

}  // namespace corvd::server
