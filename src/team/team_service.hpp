#pragma once
// Where the hosted team service is reached. Every organisation has its own host under the
// service's domain (`CORVD_TEAM_SERVICE_DOMAIN`); `CORVD_TEAM_SERVICE_URL`, when set, replaces
// that host for every team request and page, which is how tests and private deployments
// point the daemon at their own service.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::team {

// The override of `CORVD_TEAM_SERVICE_URL` without a trailing "/"; empty when unset.
std::string TeamServiceURLSetting();

// The domain of `CORVD_TEAM_SERVICE_DOMAIN`; empty when unset.
std::string TeamServiceDomain();

// The base every team path is appended to: the override when set, else
// "https://<org>.<domain>". With neither set the request cannot be made, and the error names
// the settings so the failure reads like any other transport failure with its cause.
base::Result<std::string> TeamServiceBase(std::string_view org);

// The scheme, host and port of TeamServiceBase(org): the origin tokens are issued from and
// the only origin the sign-in callback answers.
base::Result<std::string> TeamServiceOrigin(std::string_view org);

}  // namespace corvd::team
