// Team administration: the organisation's administration and member routes, forwarded to the
// team service with the member's stored JWT, and the two settings kept in the membership row.
#include <chrono>

#include "db/queries_team.hpp"
#include "http/client.hpp"
#include "http/reply.hpp"
#include "secrets/store.hpp"
#include "server/api/groups.hpp"
#include "server/api/team_common.hpp"
#include "server/api/team_proxy.hpp"
#include "server/server.hpp"
#include "team/team_tokens.hpp"

namespace corvd::server {

namespace team {

namespace {

// Applies to every route forwarded through ProxyRequest.
constexpr auto kProxyTimeout = std::chrono::seconds(10);

// The code is pasted into the JSON without escaping, so pass only plain words such as the literals
// used below, with no quotes or backslashes.
void Refuse(http::ResponseWriter& w, int status, std::string_view code) {
  http::WriteError(w, status, "{\"error\":\"" + std::string(code) + "\"}");
}

}  // namespace

// Forwards one request and writes the whole answer to w, refusals included, so the caller must
// write nothing afterwards. The path must already be escaped, because it is appended to the
// address as it stands; TeamPath takes care of that.
void ProxyRequest(const Ctx& c, http::ResponseWriter& w, std::string_view org, const std::string& path, Role role,
                  const std::string& body) {
  // An empty string stands for no usable token, which is answered with 401 before the role is
  // looked at.
  const std::string jwt = OrgJWT(c.server, c.Context(), org);
  if (jwt.empty()) return Refuse(w, 401, "not_connected");
  // Judged locally from the stored token, so a member who is no administrator is refused without a
  // request to the service. Role::Member asks for nothing beyond the token.
  if (role == Role::Admin && !IsOrgAdmin(jwt)) return Refuse(w, 403, "forbidden");
  const http::Request& in = c.HTTP();
  auto root = ServiceBase(c.server, org);
  // No team service address is configured: the service cannot be reached.
  if (!root) return Refuse(w, 502, "worker_unreachable");
  http::ClientRequest req;
  req.method = in.method;
  req.url = *root + "/api/" + path;
  // The query is passed on undecoded. For the path members/42 and the query limit=5 the address
  // ends in /api/members/42?limit=5.
  if (!in.rawQuery.empty()) req.url += "?" + in.rawQuery;
  req.body = body;
  req.headers.Set("Authorization", MemberBearer(c.server, c.Context(), org));
  // The only inbound header that is carried over. Authorization is the member's own bearer, set
  // above, and not whatever the local client sent.
  if (auto ct = in.headers.Find("Content-Type")) req.headers.Set("Content-Type", std::string(*ct));
  http::ClientOptions opts;
  opts.timeout = kProxyTimeout;
  // Records whether the reply head has gone out. After that the status can no longer be changed,
  // so a stream that breaks midway ends as it is, and 502 is written only if nothing was sent
  // before.
  bool started = false;
  auto st = http::Client(opts).Stream(
      c.Context(), req,
      [&](const http::Response& head) {
        // Of the service's headers just the content type is kept, with JSON standing in when it is
        // missing or empty. The status goes through unchanged, so a 404 or 500 from the service
        // reaches the client as such.
        auto ct = head.headers.Find("Content-Type");
        w.Header().Set("Content-Type", ct && !ct->empty() ? std::string(*ct) : "application/json");
        w.WriteHeader(head.status);
        started = true;
        return true;
      },
      [&](std::string_view chunk) { return static_cast<bool>(w.Write(chunk)); });
  if (!st && !started) Refuse(w, 502, "worker_unreachable");
}

}  // namespace team

namespace {

using team::Role;

// The inbound body, read whole: what is forwarded.
std::optional<std::string> ReadBody(const Ctx& c, http::ResponseWriter& w) {
  http::Request& in = c.HTTP();
  // On failure the reply is written here, 413 for a body over the limit and an internal error
  // otherwise. The nullopt then tells the caller to return without writing; an empty body is still
  // a value and is forwarded.
  if (auto st = in.LoadBody(); !st) {
    if (http::IsBodyTooLarge(st.error()))
      http::WriteError(w, 413, st.error().Message());
    else
      AnswerFailure(c, w, Plain(base::ErrorKind::Internal, "{\"error\":\"failed_to_read_body\"}").Because(st.error()));
    return std::nullopt;
  }
  return in.Body();
}

// The team path of a route: its template with each {param} replaced by the escaped parameter.
std::string TeamPath(const Ctx& c, std::string_view tmpl) {
  // With id 7 and mcpId git, the template rulesets/{id}/mcps/{mcpId} becomes rulesets/7/mcps/git.
  std::string out;
  // The loop header has no increment because each branch moves i itself: past the closing brace,
  // or by one character.
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      // Every opening brace needs its closing one. If find returned npos, end + 1 would wrap to 0
      // and the loop would start the template over without end.
      size_t end = tmpl.find('}', i);
      out += team::SegmentEscape(c.Param(tmpl.substr(i + 1, end - i - 1)));
      i = end + 1;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// Makes the table row for a forwarded route. The lambda captures teamPath as a view, so the text
// must outlive the row; string literals, as in TeamAdminRows, do.
Row Forwarded(std::string_view method, std::string_view path, std::string_view name, std::string_view teamPath,
              Role role) {
  BoundHandler fn = [teamPath, role](Server& s, http::ResponseWriter& w, http::Request& r) {
    // The handler is bound directly, not through Typed or Raw, so it builds its own Ctx.
    Ctx c(s, r);
    // The body is read before ProxyRequest checks token and role, so an oversized body gets 413
    // even from a client that is not connected.
    auto body = ReadBody(c, w);
    if (!body) return;
    team::ProxyRequest(c, w, c.Param("subdomain"), TeamPath(c, teamPath), role, *body);
  };
  // The option goes with ReadBody, which loads the body itself and chooses the answer when that
  // fails.
  return Row{method, path, name, std::move(fn), http::RouteOptions{.readsOwnBody = true}};
}

struct SettingsReply {
  bool whitelist_enforcement = false;
  std::string ruleset_override_policy;
};
BOOST_DESCRIBE_STRUCT(SettingsReply, (), (whitelist_enforcement, ruleset_override_policy))

struct SettingsPatch {
  // Optional so that a field absent from the patch differs from an explicit false: absent keeps
  // the stored value, false turns the setting off.
  std::optional<bool> whitelist_enforcement;
  std::optional<std::string> ruleset_override_policy;
};
BOOST_DESCRIBE_STRUCT(SettingsPatch, (), (whitelist_enforcement, ruleset_override_policy))

std::unexpected<Failure> PlainStatus(int status, std::string message) {
  return std::unexpected(Plain(base::ErrorKind::Unknown, std::move(message)).WithStatus(status));
}

// Carries the same codes as the forwarded routes, not_connected and forbidden, but as a Failure
// for handlers that return a Result.
std::unexpected<Failure> Refused(int status, std::string code) {
  return std::unexpected(JSONText(base::ErrorKind::Unknown, std::move(code)).WithStatus(status));
}

// The administrator test of the settings routes: nullopt when it passes.
std::optional<std::unexpected<Failure>> AdminRefusal(const Ctx& c) {
  // The same two tests, in the same order, as in ProxyRequest; the settings routes need them here
  // because they are answered locally and do not pass through it.
  std::string jwt = team::OrgJWT(c.server, c.Context(), c.Param("subdomain"));
  if (jwt.empty()) return Refused(401, "not_connected");
  if (!team::IsOrgAdmin(jwt)) return Refused(403, "forbidden");
  return std::nullopt;
}

Result<Reply> handleAdminGetSettings(const Ctx& c, NoBody) {
  // Tested first because the lookup below calls Read() on the pointer.
  if (!c.server.Database()) return PlainStatus(503, "db unavailable");
  if (auto refused = AdminRefusal(c)) return *refused;
  auto m = corvd::team::FindTeamMembership(c.Context(), c.server.Database()->Read(), c.server.Secrets(),
                                           c.Param("subdomain"));
  if (!m) return PlainStatus(500, "db error");
  // Reading without a row gives the starting values, whereas handleAdminUpdateSettings answers
  // 404, having no row to change.
  if (!*m) return Reply::JSON(SettingsReply{false, "permissive"});
  return Reply::JSON(SettingsReply{(*m)->whitelist_enforcement != 0, (*m)->ruleset_override_policy});
}

// Takes the raw writer and decodes the body itself, after the administrator test, so a caller
// without the rights gets 401 or 403 even when the body is malformed.
void handleAdminUpdateSettings(const Ctx& c, http::ResponseWriter& w) {
  Answer(w, [&]() -> Result<Reply> {
    if (!c.server.Database()) return PlainStatus(503, "db unavailable");
    if (auto refused = AdminRefusal(c)) return *refused;
    SettingsPatch patch;
    if (!DecodeBody(c.HTTP().Body(), patch)) return PlainStatus(400, "invalid body");
    auto m = corvd::team::FindTeamMembership(c.Context(), c.server.Database()->Read(), c.server.Secrets(),
                                             c.Param("subdomain"));
    if (!m) return PlainStatus(500, "db error");
    if (!*m) return PlainStatus(404, "org not found");
    const db::TeamToken& row = **m;
    // Starts from a full copy of the stored row, so whatever the patch leaves out keeps its value.
    // The initialiser is positional: its order must follow the fields of UpsertTeamTokenParams, or
    // values would land in the wrong columns.
    db::UpsertTeamTokenParams p{row.org_subdomain,          row.jwt,          row.role,  row.plan,
                                row.member_count,           row.display_name, row.email, row.whitelist_enforcement,
                                row.ruleset_override_policy};
    // The outer test asks whether the field was sent, the inner star reads its value. The setting
    // is stored as an integer, 1 or 0.
    if (patch.whitelist_enforcement) p.whitelist_enforcement = *patch.whitelist_enforcement ? 1 : 0;
    if (patch.ruleset_override_policy) p.ruleset_override_policy = *patch.ruleset_override_policy;
    // Written back whole; the JWT is sealed again (a clear one from an older store is sealed now).
    if (auto st = corvd::team::StoreTeamMembership(c.Context(), c.server.Database()->Write(), c.server.Secrets(), p);
        !st)
      return PlainStatus(500, "db error");
    // Answers with both settings after the merge, not just the patched one: sending
    // whitelist_enforcement true to a row with 0 and "permissive" returns true and "permissive".
    return Reply::JSON(SettingsReply{p.whitelist_enforcement != 0, p.ruleset_override_policy});
  }());
}

}  // namespace

// Each parameter in a team path must also occur in the local path beside it, since TeamPath looks
// it up by name. The {subdomain} parameter picks the organisation and is not part of the team
// path.
std::vector<Row> TeamAdminRows() {
  constexpr auto A = Role::Admin;
  // Used for creating a proposal and for the member's own audit route, which maps to my-audit and
  // not to audit. The other forwarded rows demand an administrator.
  constexpr auto M = Role::Member;
  std::vector<Row> rows = {
      Forwarded("GET", "/api/admin/{subdomain}/members", "handleAdminListMembers", "members", A),
      Forwarded("DELETE", "/api/admin/{subdomain}/members/{id}", "handleAdminRemoveMember", "members/{id}", A),
      Forwarded("PATCH", "/api/admin/{subdomain}/members/{id}", "handleAdminUpdateMemberRole", "members/{id}", A),
      Forwarded("POST", "/api/admin/{subdomain}/invite", "handleAdminCreateInvite", "invite", A),
      Forwarded("GET", "/api/admin/{subdomain}/invites", "handleAdminListInvites", "invites", A),
      Forwarded("DELETE", "/api/admin/{subdomain}/invites/{id}", "handleAdminRevokeInvite", "invites/{id}", A),
      Forwarded("GET", "/api/admin/{subdomain}/rulesets", "handleAdminListRulesets", "rulesets", A),
      Forwarded("POST", "/api/admin/{subdomain}/rulesets", "handleAdminCreateRuleset", "rulesets", A),
      Forwarded("PUT", "/api/admin/{subdomain}/rulesets/{id}", "handleAdminUpdateRuleset", "rulesets/{id}", A),
      Forwarded("PATCH", "/api/admin/{subdomain}/rulesets/{id}", "handleAdminPatchRuleset", "rulesets/{id}", A),
      Forwarded("DELETE", "/api/admin/{subdomain}/rulesets/{id}", "handleAdminDeleteRuleset", "rulesets/{id}", A),
      Forwarded("POST", "/api/admin/{subdomain}/rulesets/{id}/mcps", "handleAdminAddMcpToRuleset", "rulesets/{id}/mcps",
                A),
      Forwarded("DELETE", "/api/admin/{subdomain}/rulesets/{id}/mcps/{mcpId}", "handleAdminRemoveMcpFromRuleset",
                "rulesets/{id}/mcps/{mcpId}", A),
      Forwarded("PUT", "/api/admin/{subdomain}/rulesets/{id}/mcps/{mcpId}/tools/{toolName}/mode",
                "handleAdminSetToolMode", "rulesets/{id}/mcps/{mcpId}/tools/{toolName}/mode", A),
      Forwarded("POST", "/api/admin/{subdomain}/rulesets/{id}/publish", "handleAdminPublishRuleset",
                "rulesets/{id}/publish", A),
      Forwarded("POST", "/api/admin/{subdomain}/rulesets/{id}/draft", "handleAdminDraftRuleset", "rulesets/{id}/draft",
                A),
      Forwarded("GET", "/api/admin/{subdomain}/rulesets/{id}/draft", "handleAdminGetDraft", "rulesets/{id}/draft", A),
      Forwarded("GET", "/api/admin/{subdomain}/rulesets/{id}/preview", "handleAdminRulesetPreview",
                "rulesets/{id}/preview", A),
      Forwarded("POST", "/api/admin/{subdomain}/rulesets/{id}/rollback", "handleAdminRollbackRuleset",
                "rulesets/{id}/rollback", A),
      Forwarded("PATCH", "/api/admin/{subdomain}/rulesets/{id}/lock", "handleAdminLockRuleset", "rulesets/{id}/lock",
                A),
      Forwarded("GET", "/api/admin/{subdomain}/rulesets/{id}/versions", "handleAdminListVersions",
                "rulesets/{id}/versions", A),
      Forwarded("GET", "/api/admin/{subdomain}/rulesets/{id}/proposals", "handleAdminListProposals",
                "rulesets/{id}/proposals", A),
      Forwarded("POST", "/api/admin/{subdomain}/rulesets/{id}/proposals", "handleAdminCreateProposal",
                "rulesets/{id}/proposals", M),
      Forwarded("PATCH", "/api/admin/{subdomain}/rulesets/{id}/proposals/{pid}", "handleAdminUpdateProposal",
                "rulesets/{id}/proposals/{pid}", A),
      Forwarded("GET", "/api/admin/{subdomain}/catalog", "handleAdminListCatalog", "catalog", A),
      Forwarded("PATCH", "/api/admin/{subdomain}/catalog/{id}/routing-mode", "handleAdminSetCatalogRoutingMode",
                "catalog/{id}/routing-mode", A),
      Forwarded("POST", "/api/admin/{subdomain}/members/{id}/rulesets", "handleAdminAssignRuleset",
                "members/{id}/rulesets", A),
      Forwarded("DELETE", "/api/admin/{subdomain}/members/{id}/rulesets/{rulesetId}", "handleAdminUnassignRuleset",
                "members/{id}/rulesets/{rulesetId}", A),
      Forwarded("GET", "/api/admin/{subdomain}/audit", "handleAdminGetAudit", "audit", A),
      Forwarded("GET", "/api/admin/{subdomain}/zaza/receipts", "handleAdminListReceipts", "zaza/receipts", A),
      Forwarded("GET", "/api/member/{subdomain}/audit", "handleMemberGetAudit", "my-audit", M),
      {"GET", "/api/admin/{subdomain}/settings", "handleAdminGetSettings", Typed(handleAdminGetSettings)},
      {"PATCH", "/api/admin/{subdomain}/settings", "handleAdminUpdateSettings", Raw(handleAdminUpdateSettings)},
  };
  return rows;
}

}  // namespace corvd::server
