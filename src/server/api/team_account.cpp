// Team account link: sign-in through the team service's page, joining with an invite code,
// the stored memberships, signing out, leaving, and the subscription.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_team.hpp"
#include "http/client.hpp"
#include "http/reply.hpp"
#include "platform/open_url.hpp"
#include "secrets/store.hpp"
#include "server/api/groups.hpp"
#include "server/api/team_common.hpp"
#include "server/server.hpp"
#include "team/jwt_claims.hpp"
#include "team/team_tokens.hpp"

namespace corvd::server {

namespace {

// Limits the calls made through PostJSON and the leave request.
constexpr auto kTeamTimeout = std::chrono::seconds(10);
// Shorter than the other limit; when it runs out, handleGetSubscription answers from the stored
// membership instead of failing.
constexpr auto kSubscriptionTimeout = std::chrono::seconds(5);

struct ConnectRequest {
  std::string subdomain;
};
BOOST_DESCRIBE_STRUCT(ConnectRequest, (), (subdomain))

struct CallbackRequest {
  std::string org;
  std::string jwt;
};
BOOST_DESCRIBE_STRUCT(CallbackRequest, (), (org, jwt))

struct JoinRequest {
  std::string subdomain;
  std::string invite_code;
};
BOOST_DESCRIBE_STRUCT(JoinRequest, (), (subdomain, invite_code))

struct StatusReply {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(StatusReply, (), (status))

struct orgResponse {
  std::string subdomain;
  std::string display_name;
  std::string email;
  std::string role;
  std::string plan;
  int64_t member_count = 0;
  // Filled from the stored row when listing; a join reply leaves it empty, because the parameters
  // it is built from carry no such time.
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(orgResponse, (), (subdomain, display_name, email, role, plan, member_count, added_at))

struct subscriptionResponse {
  std::string plan;
  std::string renewal_date;
  int64_t seat_count = 0;
  int64_t seats_used = 0;
  std::string billing_url;
  // Set only in the local fallback and only for a nonzero count, so that an unknown count is left
  // unset and not given as 0.
  std::optional<int64_t> member_count;
};
BOOST_DESCRIBE_STRUCT(subscriptionResponse, (), (plan, renewal_date, seat_count, seats_used, billing_url, member_count))

Failure BadRequestBody() {
  // Connect and join hand this to Typed as their answer to an undecodable body; the callback
  // decodes its own body and returns the same failure itself.
  return Plain(base::ErrorKind::InvalidArgument, "invalid request body");
}

// The kind stays Unknown, so the status given here is what tells the caller which sort of failure
// it was.
std::unexpected<Failure> PlainStatus(int status, std::string message) {
  return std::unexpected(Plain(base::ErrorKind::Unknown, std::move(message)).WithStatus(status));
}

std::unexpected<Failure> BadRequest(std::string message) {
  return std::unexpected(Plain(base::ErrorKind::InvalidArgument, std::move(message)));
}

// Builds the row from the token's claims, without checking the token: the caller must have settled
// that first. The two settings at the end are not claims; sign-in and join both pass 0 and
// "permissive", the values handleAdminGetSettings also reports when there is no row.
db::UpsertTeamTokenParams MembershipOf(std::string_view org, std::string_view jwt, const boost::json::object& claims) {
  db::UpsertTeamTokenParams p;
  p.org_subdomain = std::string(org);
  p.jwt = std::string(jwt);
  p.role = corvd::team::ClaimText(claims, "role");
  p.plan = corvd::team::ClaimText(claims, "plan");
  p.member_count = corvd::team::ClaimInteger(claims, "member_count");
  p.display_name = corvd::team::ClaimText(claims, "name");
  p.email = corvd::team::ClaimText(claims, "email");
  p.whitelist_enforcement = 0;
  p.ruleset_override_policy = "permissive";
  return p;
}

// The database pointer can be null, so it is tested before Write() is called; callers turn the
// resulting error into a 500.
base::Status Store(const Ctx& c, const db::UpsertTeamTokenParams& p) {
  if (!c.server.Database()) return base::Fail("no database", base::ErrorKind::Unavailable);
  return corvd::team::StoreTeamMembership(c.Context(), c.server.Database()->Write(), c.server.Secrets(), p);
}

// The result has two layers: an outer error means the lookup failed, while a success holding
// nullopt means that no membership is stored. Callers must test both before reading the token.
base::Result<std::optional<db::TeamToken>> Membership(const Ctx& c, std::string_view org) {
  if (!c.server.Database()) return base::Fail("no database", base::ErrorKind::Unavailable);
  return corvd::team::FindTeamMembership(c.Context(), c.server.Database()->Read(), c.server.Secrets(), org);
}

// POST to the organisation's team service path with a JSON body.
base::Result<http::Response> PostJSON(const Ctx& c, const base::Context& ctx, std::string_view org,
                                      std::string_view path, const boost::json::value& body) {
  // A missing base address ends the call before any request is built. The context is a separate
  // parameter, and c.Context() is not used here, so that a join can outlive its caller.
  auto root = team::ServiceBase(c.server, org);
  if (!root) return std::unexpected(root.error());
  http::ClientRequest req;
  req.method = "POST";
  req.url = *root + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  req.body = base::json::Marshal(body);
  http::ClientOptions opts;
  opts.timeout = kTeamTimeout;
  return http::Client(opts).Do(ctx, req);
}

// Answers 200 "already_connected" when a row for the subdomain exists, and otherwise starts a
// sign-in and answers 202 "pending". The sign-in finishes later, in handleAccountCallback.
Result<Reply> handleAccountConnect(const Ctx& c, const ConnectRequest& body) {
  if (!team::ValidSubdomain(body.subdomain)) return BadRequest("invalid subdomain");
  if (db::DB* database = c.server.Database()) {
    db::TeamQueries q(database->Read());
    auto n = q.CountTeamTokens(c.Context());
    // The rows are listed only when the count is above zero. A failed count or list is treated
    // like no membership, so a database error leads to a fresh sign-in and not to an error reply.
    if (n && *n > 0) {
      auto rows = q.ListTeamTokens(c.Context());
      if (rows && *rows) {
        // The first star opens the Result and the second the optional list inside it; both were
        // tested just above.
        for (const auto& row : **rows) {
          if (row.org_subdomain == body.subdomain) return Reply::JSON(StatusReply{"already_connected"});
        }
      }
    }
  }
  // Must come before the page is opened: the callback may arrive quickly, and a later "pending"
  // would overwrite its "connected".
  c.server.SignIns().Set(body.subdomain, "pending");
  // The page hands the token back to the port this daemon listens on.
  auto root = team::ServiceBase(c.server, body.subdomain);
  // With port 8080 the address ends in /auth?callback=localhost:8080. Without a base address
  // nothing is opened, and the error takes the place of the open result so that one check covers
  // both.
  base::Status opened = root ? platform::OpenURL(*root + "/auth?callback=localhost:" + std::to_string(c.server.Port()))
                             : base::Status(std::unexpected(root.error()));
  // A page that did not open is only logged. The client still gets 202, and handleAccountStatus
  // goes on reporting "pending".
  if (!opened) base::log::Printf("corvd: open team sign-in page: {}", opened.error().Message());
  return Reply::JSON(StatusReply{"pending"}, 202);
}

// The page of the team service posts here from its own origin: only its origins get CORS
// headers (the cross-site guard refuses every other origin before this runs).
void handleAccountCallback(const Ctx& c, http::ResponseWriter& w) {
  http::Request& req = c.HTTP();
  // Set before anything is written, so the preflight answer and the refusals below carry these
  // headers as well; without them the browser would hide the reply from the page. Vary keeps a
  // cache from serving one origin's reply to another.
  if (auto origin = req.headers.Find("Origin"); origin && team::IsTeamServiceOrigin(*origin)) {
    w.Header().Set("Access-Control-Allow-Origin", std::string(*origin));
    w.Header().Set("Vary", "Origin");
    w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
  }
  // A JSON POST from another origin makes the browser send this preflight first. It has no body to
  // decode, so it must leave before the checks below.
  if (req.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  // The lambda lets each check return early while a single Answer call writes the outcome. The
  // checks run from cheap to costly: body, fields, subdomain, token form, then the request to the
  // team service.
  auto answer = [&]() -> Result<Reply> {
    CallbackRequest body;
    if (!DecodeBody(req.Body(), body)) return std::unexpected(BadRequestBody());
    if (body.org.empty() || body.jwt.empty()) return BadRequest("org and jwt are required");
    // The subdomain selects the service address that PostJSON calls, so it has to be checked
    // before that request.
    if (!team::ValidSubdomain(body.org)) return BadRequest("invalid subdomain");
    // Decoding only supplies the claims for the row. Whether the signature holds is decided by the
    // team service's reply below, so nothing may be stored before that reply is a 200.
    auto claims = corvd::team::DecodeJWTClaims(body.jwt);
    if (!claims) return BadRequest("invalid JWT: " + claims.error().Message());
    auto verified = PostJSON(c, c.Context(), body.org, "/api/verify-jwt", boost::json::object{{"jwt", body.jwt}});
    // A request that got no reply gives 502, whereas a reply with a status other than 200 gives
    // 401, even if it was a 500 from the service.
    if (!verified) return (PlainStatus(502, "JWT verification request failed: " + verified.error().Message()));
    if (verified->status != 200) return (PlainStatus(401, "JWT signature verification failed"));
    if (auto st = Store(c, MembershipOf(body.org, body.jwt, *claims)); !st)
      return (PlainStatus(500, "failed to store token: " + st.error().Message()));
    // Comes after the store, so a client that reads "connected" can already find the membership in
    // the list.
    c.server.SignIns().Set(body.org, "connected");
    return Reply::Status(204);
  }();
  Answer(w, answer);
}

Result<Reply> handleJoinOrg(const Ctx& c, JoinRequest body) {
  if (!team::ValidSubdomain(body.subdomain)) return BadRequest("invalid subdomain");
  if (body.invite_code.empty()) return BadRequest("invite_code required");
  // One failure serves every way the redemption can go wrong: no reply, a status other than 200, a
  // body that is not a JSON object, or a jwt that is missing, empty or not a string. The client
  // sees the same 502 for all of them.
  auto rejected = JSONObject(base::ErrorKind::Unknown, "invite rejected").WithStatus(502);
  // The redemption is not tied to the caller: a caller that goes away does not cut it short.
  auto reply = PostJSON(c, base::Context::Background(), body.subdomain, "/api/invites/redeem",
                        boost::json::object{{"code", body.invite_code}});
  if (!reply || reply->status != 200) return std::unexpected(rejected);
  struct Redeemed {
    std::string jwt;
  } redeemed;
  auto v = base::json::Parse(reply->body);
  if (!v || !v->is_object()) return std::unexpected(rejected);
  // A missing member is not refused here: it leaves the jwt empty, and the check after this block
  // catches it together with an empty string.
  if (auto it = v->get_object().find("jwt"); it != v->get_object().end()) {
    if (!it->value().is_string()) return std::unexpected(rejected);
    redeemed.jwt = std::string(it->value().get_string());
  }
  if (redeemed.jwt.empty()) return std::unexpected(rejected);
  // This token arrived in the service's own reply to the redemption, so there is no verify-jwt
  // request as in the callback; the claims are decoded to fill the row.
  auto claims = corvd::team::DecodeJWTClaims(redeemed.jwt);
  if (!claims) return PlainStatus(502, "invalid JWT from Worker: " + claims.error().Message());
  // Kept in a variable because the reply below is built from the same values that were stored,
  // without reading the row back.
  auto p = MembershipOf(body.subdomain, redeemed.jwt, *claims);
  if (auto st = Store(c, p); !st) return PlainStatus(500, "failed to store token: " + st.error().Message());
  c.server.SignIns().Set(body.subdomain, "connected");
  return Reply::JSON(orgResponse{p.org_subdomain, p.display_name, p.email, p.role, p.plan, p.member_count, ""});
}

Result<Reply> handleListOrgs(const Ctx& c, NoBody) {
  if (!c.server.Database()) return PlainStatus(500, "failed to list orgs: no database");
  auto rows = db::TeamQueries(c.server.Database()->Read()).ListTeamTokens(c.Context());
  if (!rows) return PlainStatus(500, "failed to list orgs: " + rows.error().Message());
  std::vector<orgResponse> out;
  // The list itself is optional; an absent one counts as empty, so the client gets an empty list
  // and no error.
  for (const auto& r : rows->value_or(std::vector<db::TeamToken>{}))
    out.push_back({r.org_subdomain, r.display_name, r.email, r.role, r.plan, r.member_count, r.added_at});
  return Reply::JSON(out);
}

Result<Reply> handleAccountStatus(const Ctx& c, NoBody) {
  std::string org = c.Query("org");
  if (org.empty()) return BadRequest("org query parameter required");
  // Reports the sign-in state that connect, the callback and join set and that sign-out and leave
  // remove. The stored memberships are not consulted.
  return Reply::JSON(StatusReply{c.server.SignIns().Get(org)});
}

// Purely local: the token row goes, but the team service is not told. Leaving the organisation is
// handleLeaveOrg's task.
Result<Reply> handleSignOutOrg(const Ctx& c, NoBody) {
  std::string org(c.Param("subdomain"));
  if (org.empty()) return BadRequest("subdomain required");
  if (!c.server.Database()) return PlainStatus(500, "failed to delete token: no database");
  // If the delete fails, the handler returns before the sign-in state is removed, so state and row
  // stay in step.
  if (auto st = db::TeamQueries(c.server.Database()->Write()).DeleteTeamToken(c.Context(), org); !st)
    return PlainStatus(500, "failed to delete token: " + st.error().Message());
  c.server.SignIns().Remove(org);
  return Reply::Status(204);
}

// The team service's refusal as one text: its JSON "error" member, else its whole body trimmed.
std::string RefusalText(std::string_view body) {
  // A body of {"error":"last admin"} gives: last admin. An empty or non-string error member, or a
  // body that is not a JSON object, falls through to the trimmed body.
  if (auto v = base::json::Parse(body); v && v->is_object()) {
    auto it = v->get_object().find("error");
    if (it != v->get_object().end() && it->value().is_string() && !it->value().get_string().empty())
      return std::string(it->value().get_string());
  }
  return std::string(base::TrimSpace(body));
}

// Asks the team service first and then removes the local row and sign-in state. A 403 reply keeps
// both and passes the refusal text on; a 503 or a timeout removes them all the same.
Result<Reply> handleLeaveOrg(const Ctx& c, NoBody) {
  std::string org(c.Param("subdomain"));
  if (org.empty()) return BadRequest("subdomain required");
  // Membership fails when there is no database, so past the next check the delete at the end may
  // use Database() without testing it again.
  auto m = Membership(c, org);
  if (!m) return PlainStatus(500, "failed to look up token: " + m.error().Message());
  // Without a stored token there is nothing to authenticate with, so the service is not asked and
  // only the local cleanup runs.
  if (*m && !(*m)->jwt.empty()) {
    if (auto root = team::ServiceBase(c.server, org)) {
      http::ClientRequest req;
      req.method = "POST";
      req.url = *root + "/api/account/leave";
      req.headers.Set("Authorization", team::MemberBearer(c.server, c.Context(), org));
      http::ClientOptions opts;
      opts.timeout = kTeamTimeout;
      auto reply = http::Client(opts).Do(c.Context(), req);
      // Only a refusal keeps the membership: an unreachable or failing service does not hold
      // the member in an organisation they asked to leave.
      if (reply && reply->status >= 400 && reply->status <= 499)
        return std::unexpected(JSONObject(base::ErrorKind::AlreadyExists, RefusalText(reply->body)));
    }
  }
  (void)db::TeamQueries(c.server.Database()->Write()).DeleteTeamToken(c.Context(), org);
  c.server.SignIns().Remove(org);
  return Reply::Status(204);
}

Result<Reply> handleGetSubscription(const Ctx& c, NoBody) {
  std::string org(c.Param("subdomain"));
  if (org.empty()) return BadRequest("subdomain required");
  auto m = Membership(c, org);
  if (!m) return PlainStatus(500, "failed to look up token: " + m.error().Message());
  // Fetched outside the condition below because the fallback needs it too, for the billing
  // address.
  auto root = team::ServiceBase(c.server, org);
  // The service is asked only with a stored token and a known address. Anything but a 200 falls
  // through to the local figures.
  if (*m && !(*m)->jwt.empty() && root) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = *root + "/api/account/subscription";
    req.headers.Set("Authorization", team::MemberBearer(c.server, c.Context(), org));
    http::ClientOptions opts;
    opts.timeout = kSubscriptionTimeout;
    auto reply = http::Client(opts).Do(c.Context(), req);
    // The service's JSON goes out byte for byte and is not fitted to subscriptionResponse, so its
    // fields may differ from those of the fallback.
    if (reply && reply->status == 200) return Reply::Bytes(200, "application/json", std::move(reply->body));
  }
  // The team service is out of reach: the stored figures stand in.
  subscriptionResponse local;
  // A stored member_count of 12 gives seat_count 12 and member_count 12, while renewal_date stays
  // empty and seats_used 0, since the row holds neither. With no membership the defaults remain.
  if (*m) {
    local.plan = (*m)->plan;
    local.seat_count = (*m)->member_count;
    if ((*m)->member_count != 0) local.member_count = (*m)->member_count;
  }
  local.billing_url = root ? *root + "/billing" : std::string();
  return Reply::JSON(local);
}

}  // namespace

// The callback is listed twice because one handler serves both the preflight and the POST. It is
// Raw because it sets headers on the writer itself.
std::vector<Row> TeamAccountRows() {
  return {
      {"POST", "/api/account/connect", "handleAccountConnect", Typed(handleAccountConnect, BadRequestBody())},
      {"POST", "/api/account/callback", "handleAccountCallback", Raw(handleAccountCallback)},
      {"OPTIONS", "/api/account/callback", "handleAccountCallback", Raw(handleAccountCallback)},
      {"POST", "/api/account/join", "handleJoinOrg", Typed(handleJoinOrg, BadRequestBody())},
      {"GET", "/api/account/orgs", "handleListOrgs", Typed(handleListOrgs)},
      {"GET", "/api/account/status", "handleAccountStatus", Typed(handleAccountStatus)},
      {"DELETE", "/api/account/orgs/{subdomain}", "handleSignOutOrg", Typed(handleSignOutOrg)},
      {"POST", "/api/account/orgs/{subdomain}/leave", "handleLeaveOrg", Typed(handleLeaveOrg)},
      {"GET", "/api/account/orgs/{subdomain}/subscription", "handleGetSubscription", Typed(handleGetSubscription)},
  };
}

}  // namespace corvd::server
