#pragma once
// What the team account, administration and catalogue handlers share: the subdomain rule,
// the team service's address for an organisation, the stored membership JWT and the role test.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::server {

class Server;

namespace team {

// 2 to 63 characters of lower-case letters, digits and hyphens, starting and ending with a
// letter or a digit.
bool ValidSubdomain(std::string_view s);

// The address team paths are appended to: the configured team service URL when set, else the
// organisation's own host. Fails when neither the URL nor the domain is configured.
base::Result<std::string> ServiceBase(const Server& s, std::string_view org);

// The organisation's stored JWT, opened; "" when there is no membership, no store, or the
// store cannot be read. ctx is the request's, or a background one for work after a request.
std::string OrgJWT(const Server& s, const base::Context& ctx, std::string_view org);

// The member's bearer towards the organisation's team service, as the Authorization value:
// "Bearer " and the JWT opened from the vault; "" when there is none. Every request to the team
// service takes it from here, so the sealed form never goes out.
std::string MemberBearer(const Server& s, const base::Context& ctx, std::string_view org);

// True only when the JWT's claims decode and its "role" is the text "admin".
bool IsOrgAdmin(std::string_view jwt);

// A path parameter as one percent-encoded segment, so it cannot add segments or climb out of
// its place ("a/../b" and ".." stay inside one segment).
std::string SegmentEscape(std::string_view param);

// The sign-in callback's cross-origin rule: true for the team service's own origins (https://<subdomain>.<domain>,
// and the origin of the configured URL).
bool IsTeamServiceOrigin(std::string_view origin);

}  // namespace team
}  // namespace corvd::server
