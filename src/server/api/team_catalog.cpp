// Team catalogue cache: the local copy of each organisation's catalogue. An entry an
// administrator adds through the daemon is cached from the request; a deletion refetches the
// whole catalogue and replaces the copy. Both run after the caller has its answer.
#include <chrono>

#include "base/json.hpp"
#include "base/log.hpp"
#include "db/queries_team.hpp"
#include "db/tx.hpp"
#include "http/client.hpp"
#include "http/reply.hpp"
#include "server/api/groups.hpp"
#include "server/api/team_common.hpp"
#include "server/api/team_proxy.hpp"
#include "server/decode.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

constexpr auto kCatalogTimeout = std::chrono::seconds(10);

// A catalogue entry as an add request or the team service's list gives it; other members are
// ignored, and one of the four that is not a text makes the entry unreadable.
struct CatalogEntry {
  std::string server_id;
  std::string name;
  std::string transport;
  std::string oauth_type;
};
BOOST_DESCRIBE_STRUCT(CatalogEntry, (), (server_id, name, transport, oauth_type))

// The row an entry is cached as, with the defaults applied.
std::optional<db::UpsertTeamCatalogCacheParams> EntryOf(std::string_view org, const boost::json::value& v) {
  CatalogEntry e;
  if (!v.is_object() || !DecodeValue(v, e)) return std::nullopt;
  db::UpsertTeamCatalogCacheParams p;
  p.id = newUUID();
  p.org_subdomain = std::string(org);
  p.server_id = e.server_id.empty() ? e.name : e.server_id;
  p.name = e.name;
  p.transport = e.transport.empty() ? "stdio" : e.transport;
  p.oauth_type = e.oauth_type.empty() ? "none" : e.oauth_type;
  p.version = 0;
  return p;
}

void Warn(std::string_view msg, const std::string& org, const base::Error& err, const std::string* serverID = nullptr) {
  base::log::Attrs attrs{{"org", boost::json::value(org)}};
  if (serverID) attrs.emplace_back("server_id", boost::json::value(*serverID));
  attrs.emplace_back("err", boost::json::value(err.Message()));
  base::log::Record(base::log::Level::Warn, msg, attrs);
}

// Replaces the organisation's copy with the team service's current catalogue. The clearing and
// the rewrite are one transaction, so a reader never sees the copy empty or half written.
void refreshTeamCatalogCache(Server& s, const base::Context& bg, const std::string& org) {
  db::DB* database = s.Database();
  if (!database) return;
  const std::string bearer = team::MemberBearer(s, bg, org);
  if (bearer.empty()) return;
  auto root = team::ServiceBase(s, org);
  if (!root) return;
  http::ClientRequest req;
  req.method = "GET";
  req.url = *root + "/api/catalog";
  req.headers.Set("Authorization", bearer);
  http::ClientOptions opts;
  opts.timeout = kCatalogTimeout;
  auto [ctx, cancel] = base::WithTimeout(bg, kCatalogTimeout);
  auto reply = http::Client(opts).Do(ctx, req);
  cancel();
  if (!reply || reply->status != 200) return;
  auto list = base::json::Parse(reply->body);
  if (!list || !list->is_array()) return;
  std::vector<db::UpsertTeamCatalogCacheParams> entries;
  for (const auto& e : list->get_array()) {
    auto p = EntryOf(org, e);
    if (!p) return;
    entries.push_back(std::move(*p));
  }
  auto tx = database->Write().BeginTx(bg);
  if (!tx) {
    Warn("[catalog-cache] failed to clear cache before refresh", org, tx.error());
    return;
  }
  if (auto st = db::DeleteTeamCatalogCacheForOrg(bg, **tx, org); !st) {
    Warn("[catalog-cache] failed to clear cache before refresh", org, st.error());
    return;
  }
  for (const auto& p : entries) {
    if (auto st = db::UpsertTeamCatalogCache(bg, **tx, p); !st)
      Warn("[catalog-cache] failed to upsert during refresh", org, st.error(), &p.server_id);
  }
  if (auto st = (*tx)->Commit(); !st) Warn("[catalog-cache] failed to commit refresh", org, st.error());
}

bool Accepted(int status) {
  return status >= 200 && status <= 299;
}

void handleAdminAddCatalogEntry(const Ctx& c, http::ResponseWriter& w) {
  http::Request& in = c.HTTP();
  if (auto st = in.LoadBody(); !st) {
    if (http::IsBodyTooLarge(st.error()))
      http::WriteError(w, 413, st.error().Message());
    else
      AnswerFailure(c, w, Plain(base::ErrorKind::Internal, "{\"error\":\"failed_to_read_body\"}").Because(st.error()));
    return;
  }
  const std::string body = in.Body();
  const std::string org(c.Param("subdomain"));
  team::StatusRecorder rec(w);
  team::ProxyRequest(c, rec, org, "catalog", team::Role::Admin, body);
  if (!Accepted(rec.Status()) || !c.server.Database() || body.empty()) return;
  auto v = base::json::Parse(body);
  if (!v) return;
  auto entry = EntryOf(org, *v);
  if (!entry || entry->name.empty()) return;
  Server& s = c.server;
  s.Background().Go(std::nullopt, [&s, org, p = std::move(*entry)](const base::Context& ctx) {
    if (auto st = db::UpsertTeamCatalogCache(ctx, s.Database()->Write(), p); !st)
      Warn("[catalog-cache] failed to upsert after admin add", org, st.error());
  });
}

void handleAdminDeleteCatalogEntry(const Ctx& c, http::ResponseWriter& w) {
  http::Request& in = c.HTTP();
  if (auto st = in.LoadBody(); !st)
    return AnswerFailure(c, w,
                         Plain(base::ErrorKind::Internal, "{\"error\":\"failed_to_read_body\"}").Because(st.error()));
  const std::string org(c.Param("subdomain"));
  team::StatusRecorder rec(w);
  team::ProxyRequest(c, rec, org, "catalog/" + team::SegmentEscape(c.Param("id")), team::Role::Admin, in.Body());
  if (!Accepted(rec.Status()) || !c.server.Database()) return;
  Server& s = c.server;
  s.Background().Go(std::nullopt, [&s, org](const base::Context& ctx) { refreshTeamCatalogCache(s, ctx, org); });
}

Result<Reply> handleTeamCatalog(const Ctx& c, NoBody) {
  if (!c.server.Database()) return Reply::JSON(boost::json::array{});
  auto rows = db::ListTeamCatalogCache(c.Context(), c.server.Database()->Read(), c.Param("subdomain"));
  if (!rows) return std::unexpected(Plain(base::ErrorKind::Internal, "db error").Because(rows.error()));
  return Reply::JSON(rows->value_or(std::vector<db::TeamCatalogCache>{}));
}

}  // namespace

std::vector<Row> TeamCatalogRows() {
  http::RouteOptions own{.readsOwnBody = true};
  return {
      {"POST", "/api/admin/{subdomain}/catalog", "handleAdminAddCatalogEntry", Raw(handleAdminAddCatalogEntry), own},
      {"DELETE", "/api/admin/{subdomain}/catalog/{id}", "handleAdminDeleteCatalogEntry",
       Raw(handleAdminDeleteCatalogEntry), own},
      {"GET", "/api/team/{subdomain}/catalog", "handleTeamCatalog", Typed(handleTeamCatalog)},
  };
}

}  // namespace corvd::server
