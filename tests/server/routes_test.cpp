// The mounted route table against the full route list: a missing, extra or renamed route,
// or a route that stops (or starts) being built, fails here.
#include "server/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/strings.hpp"
#include "http/response_writer.hpp"
#include "server/server.hpp"

using namespace corvd;

namespace {

// "METHOD PATH HANDLER [flags]": "built" for a route a handler group serves (the others
// answer 501), "gateway" for a route mounted only with a gateway.
constexpr std::string_view kGolden = R"(
GET /api/health healthHandler built
GET /api/status handleGetStatus built
GET /api/servers handleListServers built
POST /api/servers handleRegisterServer built
GET /api/servers/protect-all/preview handleProtectAllPreview built
POST /api/servers/protect-all handleProtectAll built
POST /api/servers/{id}/protect handleProtectServer built
GET /api/servers/{id}/tools handleGetServerTools built
GET /api/servers/{id}/probe handleProbeServer built
PUT /api/servers/{id}/access-mode handleSetAccessMode built
DELETE /api/servers/{id} handleDeleteServer built
GET /api/servers/{id}/env-scan handleServerEnvScan built
POST /api/servers/{id}/proxy-activate handleProxyActivate built
POST /api/servers/{id}/proxy-restore handleProxyRestore built
PUT /api/servers/{id}/config-path handleUpdateServerConfigPath built
GET /api/servers/{id}/tool-integrity handleGetToolIntegrity built
POST /api/servers/{id}/tool-integrity/approve-all handleApproveAllToolIntegrity built
POST /api/servers/{id}/tool-integrity/{tool}/approve handleApproveToolIntegrity built
POST /api/servers/{id}/tool-integrity/{tool}/reject handleRejectToolIntegrity built
GET /api/servers/{id}/profile-refs handleGetServerRulesetRefs built
GET /api/servers/{id}/stats handleGetServerStats built
GET /api/servers/{id}/projects handleGetServerProjects built
GET /api/servers/{id}/install-info handleGetServerInstallInfo built
GET /api/servers/{id}/credential-bindings handleListCredentialBindings built
POST /api/servers/{id}/credential-bindings handleCreateCredentialBinding built
PUT /api/servers/{id}/credential-bindings/{bindingID} handleUpdateCredentialBinding built
DELETE /api/servers/{id}/credential-bindings/{bindingID} handleDeleteCredentialBinding built
PATCH /api/servers/{id}/auth-status handleUpdateAuthStatus built
GET /api/servers/{id}/requirements handleServerRequirements built
POST /api/servers/{id}/activate handleServerActivate built
GET /api/clients/warnings handleGetDiscoveryWarnings built
GET /api/clients handleListClients built
POST /api/clients/add handleAddCustomClient built
GET /api/clients/defaults handleListClientDefaults built
GET /api/clients/{client}/ruleset handleGetClientDefault built
PUT /api/clients/{client}/ruleset handleSetClientDefault built
DELETE /api/clients/{client}/ruleset handleDeleteClientDefault built
DELETE /api/clients/{client}/restart-flag handleClearRestartFlag built
POST /api/clients/{clientId}/eject handleEjectClient built
GET /api/rulesets handleListRulesets built
POST /api/rulesets handleCreateRuleset built
GET /api/rulesets/{id} handleGetRuleset built
PUT /api/rulesets/{id} handleUpdateRuleset built
DELETE /api/rulesets/{id} handleDeleteRuleset built
PUT /api/rulesets/{id}/servers/{serverID}/mode handleSetRulesetServerMode built
DELETE /api/rulesets/{id}/servers/{serverID}/mode handleDeleteRulesetServerMode built
GET /api/rulesets/{id}/tool-overrides handleListToolOverrides built
PUT /api/rulesets/{id}/servers/{serverID}/tools/{toolName}/mode handleSetToolOverride built
DELETE /api/rulesets/{id}/servers/{serverID}/tools/{toolName}/mode handleDeleteToolOverride built
PUT /api/rulesets/{id}/servers/{serverID}/bulk-mode handleSetBulkMode built
DELETE /api/rulesets/{id}/servers/{serverID}/bulk-mode handleDeleteBulkMode built
DELETE /api/rulesets/{id}/servers/{serverID} handleRemoveServerFromRuleset built
POST /api/rulesets/{id}/clone handleCloneRuleset built
GET /api/rulesets/{id}/native-filters/commands HandleNativeFilterListCommands gateway,built
POST /api/rulesets/{id}/native-filters/commands HandleNativeFilterAddCommand gateway,built
DELETE /api/rulesets/{id}/native-filters/commands/{command} HandleNativeFilterDeleteCommand gateway,built
GET /api/rulesets/{id}/native-filters/paths HandleNativeFilterListPaths gateway,built
POST /api/rulesets/{id}/native-filters/paths HandleNativeFilterAddPath gateway,built
DELETE /api/rulesets/{id}/native-filters/paths/{path_id} HandleNativeFilterDeletePath gateway,built
GET /api/rulesets/{id}/token-optimizer-policy handleGetTokenOptimizerPolicyForRuleset built
PUT /api/rulesets/{id}/token-optimizer-policy handleSetRulesetTokenOptimizerPolicy built
POST /api/integrations/custom handleSaveCustomIntegration built
GET /api/integrations/attention handleGetIntegrationsAttention built
GET /api/logos/{domain} handleLogoProxy built
GET /api/override handleGetOverride built
POST /api/override/safe handleSetSafeOverride built
POST /api/override/lockdown handleSetLockdownOverride built
DELETE /api/override handleClearOverride built
GET /api/ws/activity handleActivityWS built
GET /api/audit/summary handleGetAuditSummary built
GET /api/activity handleGetActivity built
GET /api/export handleExport built
GET /api/autostart handleAutostartStatus built
POST /api/autostart handleAutostartInstall built
DELETE /api/autostart handleAutostartUninstall built
GET /api/service/status handleServiceStatus built
POST /api/service/install handleServiceInstall built
DELETE /api/service/install handleServiceUninstall built
GET /api/secrets handleListSecrets built
POST /api/secrets handleCreateSecret built
DELETE /api/secrets/{name} handleDeleteSecret built
PATCH /api/secrets/{name}/rename handleRenameSecret built
GET /api/vault/health handleVaultHealth built
GET /api/vault/attention handleGetVaultAttention built
GET /api/vaults handleListVaults built
POST /api/vaults handleCreateVault built
GET /api/vaults/{id} handleGetVault built
PUT /api/vaults/{id} handleUpdateVault built
DELETE /api/vaults/{id} handleDeleteVault built
POST /api/vaults/{id}/secrets/{secretID}/move handleMoveSecretToVault built
POST /api/vaults/{id}/oauth/{serverID}/move handleMoveOAuthToVault built
POST /api/oauth/authorize/{serverName} handleOAuthAuthorize built
GET /api/oauth/status/{serverName} handleOAuthStatus built
POST /api/oauth/revoke/{serverID} handleOAuthRevoke built
POST /api/account/connect handleAccountConnect built
POST /api/account/callback handleAccountCallback built
OPTIONS /api/account/callback handleAccountCallback built
GET /api/account/orgs handleListOrgs built
DELETE /api/account/orgs/{subdomain} handleSignOutOrg built
GET /api/account/status handleAccountStatus built
POST /api/account/join handleJoinOrg built
POST /api/account/orgs/{subdomain}/leave handleLeaveOrg built
GET /api/account/orgs/{subdomain}/subscription handleGetSubscription built
GET /api/shim/config/{serverID} handleShimConfig built
GET /api/admin/{subdomain}/members handleAdminListMembers built
DELETE /api/admin/{subdomain}/members/{id} handleAdminRemoveMember built
PATCH /api/admin/{subdomain}/members/{id} handleAdminUpdateMemberRole built
POST /api/admin/{subdomain}/invite handleAdminCreateInvite built
GET /api/admin/{subdomain}/invites handleAdminListInvites built
DELETE /api/admin/{subdomain}/invites/{id} handleAdminRevokeInvite built
GET /api/admin/{subdomain}/rulesets handleAdminListRulesets built
POST /api/admin/{subdomain}/rulesets handleAdminCreateRuleset built
PUT /api/admin/{subdomain}/rulesets/{id} handleAdminUpdateRuleset built
PATCH /api/admin/{subdomain}/rulesets/{id} handleAdminPatchRuleset built
DELETE /api/admin/{subdomain}/rulesets/{id} handleAdminDeleteRuleset built
POST /api/admin/{subdomain}/rulesets/{id}/mcps handleAdminAddMcpToRuleset built
DELETE /api/admin/{subdomain}/rulesets/{id}/mcps/{mcpId} handleAdminRemoveMcpFromRuleset built
PUT /api/admin/{subdomain}/rulesets/{id}/mcps/{mcpId}/tools/{toolName}/mode handleAdminSetToolMode built
POST /api/admin/{subdomain}/rulesets/{id}/publish handleAdminPublishRuleset built
POST /api/admin/{subdomain}/rulesets/{id}/draft handleAdminDraftRuleset built
GET /api/admin/{subdomain}/rulesets/{id}/draft handleAdminGetDraft built
GET /api/admin/{subdomain}/rulesets/{id}/preview handleAdminRulesetPreview built
POST /api/admin/{subdomain}/rulesets/{id}/rollback handleAdminRollbackRuleset built
PATCH /api/admin/{subdomain}/rulesets/{id}/lock handleAdminLockRuleset built
GET /api/admin/{subdomain}/rulesets/{id}/versions handleAdminListVersions built
GET /api/admin/{subdomain}/rulesets/{id}/proposals handleAdminListProposals built
POST /api/admin/{subdomain}/rulesets/{id}/proposals handleAdminCreateProposal built
PATCH /api/admin/{subdomain}/rulesets/{id}/proposals/{pid} handleAdminUpdateProposal built
GET /api/admin/{subdomain}/catalog handleAdminListCatalog built
POST /api/admin/{subdomain}/catalog handleAdminAddCatalogEntry built
DELETE /api/admin/{subdomain}/catalog/{id} handleAdminDeleteCatalogEntry built
PATCH /api/admin/{subdomain}/catalog/{id}/routing-mode handleAdminSetCatalogRoutingMode built
POST /api/admin/{subdomain}/members/{id}/rulesets handleAdminAssignRuleset built
DELETE /api/admin/{subdomain}/members/{id}/rulesets/{rulesetId} handleAdminUnassignRuleset built
GET /api/admin/{subdomain}/audit handleAdminGetAudit built
GET /api/admin/{subdomain}/zaza/receipts handleAdminListReceipts built
GET /api/admin/{subdomain}/settings handleAdminGetSettings built
PATCH /api/admin/{subdomain}/settings handleAdminUpdateSettings built
GET /api/member/{subdomain}/audit handleMemberGetAudit built
GET /api/team/{subdomain}/catalog handleTeamCatalog built
GET /api/registry/servers handleRegistrySearch built
GET /api/registry/servers/* handleRegistryDetail built
POST /api/registry/install handleRegistryInstall built
POST /api/registry/connect handleRegistryConnect built
POST /api/registry/register handleRegistryRegister built
GET /api/registry/requirements handleRegistryRequirements built
GET /api/registry/check-updates handleCheckUpdates built
GET /api/migrate/scan handleMigrateScan built
POST /api/migrate/server handleMigrateServer built
GET /api/discovery/clients handleListDiscoveryClients built
GET /api/config-files handleConfigFilesList built
GET /api/config-files/read handleConfigFileRead built
PUT /api/config-files/write handleConfigFileWrite built
GET /api/needs-attention handleGetNeedsAttention built
GET /api/diagnostics handleGetDiagnostics built
POST /api/diagnostics/dismiss handleDismissDiagnostic built
GET /api/scanner/detections handleListScannerDetections built
GET /api/scanner/detections/count handleCountScannerDetections built
POST /api/scanner/detections/dismiss handleDismissScannerDetection built
POST /api/scanner/detections/dismiss-all handleDismissAllScannerDetections built
GET /api/exec-sessions handleListExecSessions built
POST /api/exec-sessions handleCreateExecSession built
DELETE /api/exec-sessions/{exec_session_id} handleDeleteExecSession built
POST /api/tools-governance/check HandleToolsGovernanceCheck gateway,built
POST /api/tools-governance/audit HandleToolsGovernanceAudit gateway,built
GET /api/native-filters/path-executables HandleNativeFilterPathExecutables gateway,built
GET /api/approvals/pending handleListPendingApprovals built
GET /api/approvals/recent handleListRecentDecisions built
POST /api/approvals/{ref}/decision handleDecision built
GET /api/approvals/pending-count handlePendingCount built
GET /api/approvals/{ref}/action handleApprovalAction built
GET /api/settings/log-only-mode handleGetLogOnlyMode built
PUT /api/settings/log-only-mode handleSetLogOnlyMode built
GET /api/settings/approval-timeout handleGetApprovalTimeout built
PUT /api/settings/approval-timeout handleSetApprovalTimeout built
GET /api/settings/notifications handleGetNotificationSettings built
PUT /api/settings/notifications handlePutNotificationSettings built
GET /api/settings/sensitive-data handleGetSensitiveDataSettings built
PUT /api/settings/sensitive-data handlePutSensitiveDataSettings built
GET /api/settings/project-grouping-mode handleGetProjectGroupingMode built
PUT /api/settings/project-grouping-mode handleSetProjectGroupingMode built
GET /api/settings/vault-key-export handleVaultKeyExport built
GET /api/settings/vault-key-status handleVaultKeyStatus built
GET /api/settings/cgp-fingerprint handleGetCGPFingerprint built
GET /api/settings/notify-new-projects handleGetNotifyNewProjects built
PUT /api/settings/notify-new-projects handleSetNotifyNewProjects built
GET /api/projects handleListProjects built
POST /api/projects handleCreateProject built
GET /api/projects/sessions handleListProjectSessions built
PUT /api/projects/{id} handleUpdateProject built
DELETE /api/projects/{id} handleDeleteProject built
POST /api/projects/{id}/confirm handleConfirmProject built
POST /api/projects/{id}/reject handleRejectProject built
POST /api/projects/{id}/rulesets handleAddProjectRuleset built
DELETE /api/projects/{id}/rulesets/{ruleset_id} handleRemoveProjectRuleset built
PUT /api/projects/{id}/rulesets/{ruleset_id}/set-default handleSetProjectDefault built
GET /api/project-pointers handleListProjectPointers built
POST /api/project-pointers/load handleLoadProjectPointer built
POST /api/project-pointers/write handleWriteProjectPointer built
DELETE /api/project-pointers/{id} handleDeleteProjectPointer built
GET /api/project-pointers/{id}/wizard-state handleProjectPointerWizardState built
GET /api/folder-groups handleListFolderGroups built
PUT /api/folder-groups handleUpsertFolderGroup built
POST /api/dev/broadcast handleDevBroadcast built
GET /api/token-optimizer-policies handleListTokenOptimizerPolicies built
POST /api/token-optimizer-policies handleCreateTokenOptimizerPolicy built
PUT /api/token-optimizer-policies/{id} handleUpdateTokenOptimizerPolicy built
DELETE /api/token-optimizer-policies/{id} handleDeleteTokenOptimizerPolicy built
GET /api/monitor/usage handleGetMonitorUsage built
GET /api/monitor/settings handleGetMonitorSettings built
PUT /api/monitor/settings handlePutMonitorSettings built
GET /api/monitor/security/summary handleGetSecuritySummary built
GET /api/monitor/security/timeline handleGetSecurityTimeline built
GET /api/monitor/security/by-server handleGetSecurityByServer built
GET /api/monitor/security/incidents handleGetSecurityIncidents built
GET /dev/alerts handleDevAlerts built
GET /.well-known/cgp-jwks.json handleGetCGPJWKS built
)";

// One line of the golden list in parsed form: the entry the server is expected to report, and
// beside it the mounting condition. The condition stays outside MountedRoute because whole entries
// are compared with == against what MountedRoutes() returns.
struct GoldenRoute {
  server::MountedRoute route;
  // Selects the row in Expected and takes no part in the comparison. A line without the flag
  // leaves it false, and the route is then expected with and without a gateway.
  bool gatewayOnly = false;
};

// Parses kGolden anew on each call and returns the rows in the order they are written. No parsed
// copy is shared, so the two tests cannot influence each other. A new route needs only its line in
// kGolden; the code here changes only for a new kind of flag.
std::vector<GoldenRoute> Golden() {
  std::vector<GoldenRoute> out;
  // The braces keep this a variable: with round brackets, in(std::string(kGolden)) would declare a
  // function with a parameter named kGolden. The conversion is spelled out because a string_view
  // does not turn into a std::string by itself.
  std::istringstream in{std::string(kGolden)};
  std::string line;
  while (std::getline(in, line)) {
    // The raw string begins with a line break right after its opening bracket, so the first line
    // read is empty. Without this skip it would reach f.at(0) with no fields and throw.
    if (line.empty()) continue;
    // "GET /api/health healthHandler built" gives four fields. The flags have to stay in one
    // field, joined by a comma without a space: "gateway, built" would put "built" in a fifth
    // field that is not read, and the route would count as not built.
    auto f = base::Fields(line);
    GoldenRoute g;
    // at() makes a line with fewer than three fields throw and so fail the test, where [] would
    // read past the end. The last value starts as false: a line of three fields describes a route
    // that is mounted but answers 501.
    g.route = {f.at(0), f.at(1), f.at(2), false};
    if (f.size() > 3) {
      // The flags are searched for as text, so their order does not matter: "gateway,built" sets
      // both, "built" sets the first alone. A misspelt "built" is not reported here; it leaves the
      // flag false and shows up as a mismatch once the server has the route built.
      g.route.built = base::Contains(f[3], "built");
      g.gatewayOnly = base::Contains(f[3], "gateway");
    }
    out.push_back(g);
  }
  return out;
}

// Gives the table a server is expected to mount. With a gateway it is the full list; without one
// the nine lines flagged "gateway" are dropped: six for a ruleset's native filters, two for
// tools-governance and one for path-executables. The router test counts the same nine, so a new
// gateway route has to be entered in both places.
std::vector<server::MountedRoute> Expected(bool withGateway) {
  std::vector<server::MountedRoute> out;
  // The vector returned by Golden() is a temporary, which the range-for keeps alive until the loop
  // ends. The rows are copied out of it.
  for (const auto& g : Golden())
    if (withGateway || !g.gatewayOnly) out.push_back(g.route);
  return out;
}

// Writes an entry in the form of a kGolden line, so a failure text can be compared with the list
// or pasted into it. The gateway flag is not part of the entry and has to be added by hand where
// it applies.
std::string Describe(const server::MountedRoute& r) {
  return r.method + " " + r.path + " " + r.handler + (r.built ? " built" : "");
}

// Compares without regard to order. Both directions are needed: the first loop finds rows the
// server lacks, the second finds rows it has beyond the list. A route whose handler was renamed is
// reported twice, as missing under the wanted name and as extra under the mounted one. The checks
// are EXPECT, so one run shows the differences together instead of stopping at the first.
void ExpectSameTable(const std::vector<server::MountedRoute>& got, const std::vector<server::MountedRoute>& want) {
  for (const auto& w : want)
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << "missing or changed: " << Describe(w);
  for (const auto& g : got)
    EXPECT_NE(std::find(want.begin(), want.end(), g), want.end()) << "extra or changed: " << Describe(g);
  // Catches what the searches cannot: a route mounted twice is found in both directions but makes
  // got one longer. This relies on the golden list holding no line twice.
  EXPECT_EQ(got.size(), want.size());
}

// Reads the table of a server that has only a version and a gateway callback. No request is sent,
// so no handler runs and no store is needed. "built" therefore says that a handler is wired to the
// route, not that it can do its work: the router test gets 503 from /api/rulesets in a server
// without a store.
TEST(RouteTable, MountedTableIsTheGoldenList) {
  server::Deps deps;
  deps.version = "1.0.0";
  // The callback mounts nothing itself; that it is set is enough for the server to list the
  // gateway's routes. Left out, the nine gateway rows would be reported as missing.
  deps.mountGatewayRoutes = [](http::Router&) {};
  auto [router, srv] = server::New(std::move(deps));
  ExpectSameTable(srv->MountedRoutes(), Expected(true));
}

// Leaves mountGatewayRoutes empty, the one difference in setup from the test above. A gateway
// route mounted regardless is reported as extra, and an ordinary route wrongly tied to the gateway
// is reported as missing.
TEST(RouteTable, WithoutAGatewayItsRoutesAreLeftOut) {
  server::Deps deps;
  deps.version = "1.0.0";
  auto [router, srv] = server::New(std::move(deps));
  ExpectSameTable(srv->MountedRoutes(), Expected(false));
}

}  // namespace
