#pragma once
// The handler groups, one file each: every group lists the rows it builds.
#include <vector>

#include "server/handler.hpp"

namespace corvd::server {

std::vector<Row> HealthRows();    // api/health.cpp: health and status
std::vector<Row> ServiceRows();   // api/service.cpp: the login service
std::vector<Row> ApprovalRows();  // api/approvals.cpp: held calls and inbound tool changes
std::vector<Row> ShimRows();      // api/shim.cpp: a shim's routing
std::vector<Row> ActivityRows();  // api/activity.cpp: the live activity feed
std::vector<Row> IdentityRows();  // api/identity.cpp: the gateway identity's key set
std::vector<Row> CatalogueBrowseRows();      // api/catalogue_browse.cpp: search, detail, updates, targets
std::vector<Row> CatalogueInstallRows();     // api/catalogue_install.cpp: install from the catalogue
std::vector<Row> CatalogueConnectRows();     // api/catalogue_connect.cpp: connect a hosted server
std::vector<Row> CatalogueActivationRows();  // api/catalogue_activate.cpp: register, requirements, activate

// Every group's rows, built once.
const std::vector<Row>& AllRows();

}  // namespace corvd::server
