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
GET /api/servers handleListServers
POST /api/servers handleRegisterServer
GET /api/servers/protect-all/preview handleProtectAllPreview
POST /api/servers/protect-all handleProtectAll
POST /api/servers/{id}/protect handleProtectServer
GET /api/servers/{id}/tools handleGetServerTools
GET /api/servers/{id}/probe handleProbeServer
PUT /api/servers/{id}/access-mode handleSetAccessMode
DELETE /api/servers/{id} handleDeleteServer
GET /api/servers/{id}/env-scan handleServerEnvScan
POST /api/servers/{id}/proxy-activate handleProxyActivate
POST /api/servers/{id}/proxy-restore handleProxyRestore
PUT /api/servers/{id}/config-path handleUpdateServerConfigPath
GET /api/servers/{id}/tool-integrity handleGetToolIntegrity
POST /api/servers/{id}/tool-integrity/approve-all handleApproveAllToolIntegrity
POST /api/servers/{id}/tool-integrity/{tool}/approve handleApproveToolIntegrity
POST /api/servers/{id}/tool-integrity/{tool}/reject handleRejectToolIntegrity
GET /api/servers/{id}/profile-refs handleGetServerRulesetRefs
GET /api/servers/{id}/stats handleGetServerStats
GET /api/servers/{id}/projects handleGetServerProjects
GET /api/servers/{id}/install-info handleGetServerInstallInfo
GET /api/servers/{id}/credential-bindings handleListCredentialBindings
POST /api/servers/{id}/credential-bindings handleCreateCredentialBinding
PUT /api/servers/{id}/credential-bindings/{bindingID} handleUpdateCredentialBinding
DELETE /api/servers/{id}/credential-bindings/{bindingID} handleDeleteCredentialBinding
PATCH /api/servers/{id}/auth-status handleUpdateAuthStatus
GET /api/servers/{id}/requirements handleServerRequirements
POST /api/servers/{id}/activate handleServerActivate
GET /api/clients/warnings handleGetDiscoveryWarnings
GET /api/clients handleListClients
POST /api/clients/add handleAddCustomClient
GET /api/clients/defaults handleListClientDefaults
GET /api/clients/{client}/ruleset handleGetClientDefault
PUT /api/clients/{client}/ruleset handleSetClientDefault
DELETE /api/clients/{client}/ruleset handleDeleteClientDefault
DELETE /api/clients/{client}/restart-flag handleClearRestartFlag
POST /api/clients/{clientId}/eject handleEjectClient
GET /api/rulesets handleListRulesets
POST /api/rulesets handleCreateRuleset
GET /api/rulesets/{id} handleGetRuleset
PUT /api/rulesets/{id} handleUpdateRuleset
DELETE /api/rulesets/{id} handleDeleteRuleset
PUT /api/rulesets/{id}/servers/{serverID}/mode handleSetRulesetServerMode
DELETE /api/rulesets/{id}/servers/{serverID}/mode handleDeleteRulesetServerMode
GET /api/rulesets/{id}/tool-overrides handleListToolOverrides
PUT /api/rulesets/{id}/servers/{serverID}/tools/{toolName}/mode handleSetToolOverride
DELETE /api/rulesets/{id}/servers/{serverID}/tools/{toolName}/mode handleDeleteToolOverride
PUT /api/rulesets/{id}/servers/{serverID}/bulk-mode handleSetBulkMode
DELETE /api/rulesets/{id}/servers/{serverID}/bulk-mode handleDeleteBulkMode
DELETE /api/rulesets/{id}/servers/{serverID} handleRemoveServerFromRuleset
POST /api/rulesets/{id}/clone handleCloneRuleset
GET /api/rulesets/{id}/native-filters/commands HandleNativeFilterListCommands gateway,built
POST /api/rulesets/{id}/native-filters/commands HandleNativeFilterAddCommand gateway,built
DELETE /api/rulesets/{id}/native-filters/commands/{command} HandleNativeFilterDeleteCommand gateway,built
GET /api/rulesets/{id}/native-filters/paths HandleNativeFilterListPaths gateway,built
POST /api/rulesets/{id}/native-filters/paths HandleNativeFilterAddPath gateway,built
DELETE /api/rulesets/{id}/native-filters/paths/{path_id} HandleNativeFilterDeletePath gateway,built
GET /api/rulesets/{id}/token-optimizer-policy handleGetTokenOptimizerPolicyForRuleset
PUT /api/rulesets/{id}/token-optimizer-policy handleSetRulesetTokenOptimizerPolicy
POST /api/integrations/custom handleSaveCustomIntegration
GET /api/integrations/attention handleGetIntegrationsAttention
GET /api/logos/{domain} handleLogoProxy
GET /api/override handleGetOverride
POST /api/override/safe handleSetSafeOverride
POST /api/override/lockdown handleSetLockdownOverride
DELETE /api/override handleClearOverride
GET /api/ws/activity handleActivityWS built
GET /api/audit/summary handleGetAuditSummary
GET /api/activity handleGetActivity
GET /api/export handleExport
GET /api/autostart handleAutostartStatus
POST /api/autostart handleAutostartInstall
DELETE /api/autostart handleAutostartUninstall
GET /api/service/status handleServiceStatus built
POST /api/service/install handleServiceInstall built
DELETE /api/service/install handleServiceUninstall built
GET /api/secrets handleListSecrets
POST /api/secrets handleCreateSecret
DELETE /api/secrets/{name} handleDeleteSecret
PATCH /api/secrets/{name}/rename handleRenameSecret
GET /api/vault/health handleVaultHealth
GET /api/vault/attention handleGetVaultAttention
GET /api/vaults handleListVaults
POST /api/vaults handleCreateVault
GET /api/vaults/{id} handleGetVault
PUT /api/vaults/{id} handleUpdateVault
DELETE /api/vaults/{id} handleDeleteVault
POST /api/vaults/{id}/secrets/{secretID}/move handleMoveSecretToVault
POST /api/vaults/{id}/oauth/{serverID}/move handleMoveOAuthToVault
POST /api/oauth/authorize/{serverName} handleOAuthAuthorize
GET /api/oauth/status/{serverName} handleOAuthStatus
POST /api/oauth/revoke/{serverID} handleOAuthRevoke
POST /api/account/connect handleAccountConnect
POST /api/account/callback handleAccountCallback
OPTIONS /api/account/callback handleAccountCallback
GET /api/account/orgs handleListOrgs
DELETE /api/account/orgs/{subdomain} handleSignOutOrg
GET /api/account/status handleAccountStatus
POST /api/account/join handleJoinOrg
POST /api/account/orgs/{subdomain}/leave handleLeaveOrg
GET /api/account/orgs/{subdomain}/subscription handleGetSubscription
GET /api/shim/config/{serverID} handleShimConfig built
GET /api/admin/{subdomain}/members handleAdminListMembers
DELETE /api/admin/{subdomain}/members/{id} handleAdminRemoveMember
PATCH /api/admin/{subdomain}/members/{id} handleAdminUpdateMemberRole
POST /api/admin/{subdomain}/invite handleAdminCreateInvite
GET /api/admin/{subdomain}/invites handleAdminListInvites
DELETE /api/admin/{subdomain}/invites/{id} handleAdminRevokeInvite
GET /api/admin/{subdomain}/rulesets handleAdminListRulesets
POST /api/admin/{subdomain}/rulesets handleAdminCreateRuleset
PUT /api/admin/{subdomain}/rulesets/{id} handleAdminUpdateRuleset
PATCH /api/admin/{subdomain}/rulesets/{id} handleAdminPatchRuleset
DELETE /api/admin/{subdomain}/rulesets/{id} handleAdminDeleteRuleset
POST /api/admin/{subdomain}/rulesets/{id}/mcps handleAdminAddMcpToRuleset
DELETE /api/admin/{subdomain}/rulesets/{id}/mcps/{mcpId} handleAdminRemoveMcpFromRuleset
PUT /api/admin/{subdomain}/rulesets/{id}/mcps/{mcpId}/tools/{toolName}/mode handleAdminSetToolMode
POST /api/admin/{subdomain}/rulesets/{id}/publish handleAdminPublishRuleset
POST /api/admin/{subdomain}/rulesets/{id}/draft handleAdminDraftRuleset
GET /api/admin/{subdomain}/rulesets/{id}/draft handleAdminGetDraft
GET /api/admin/{subdomain}/rulesets/{id}/preview handleAdminRulesetPreview
POST /api/admin/{subdomain}/rulesets/{id}/rollback handleAdminRollbackRuleset
PATCH /api/admin/{subdomain}/rulesets/{id}/lock handleAdminLockRuleset
GET /api/admin/{subdomain}/rulesets/{id}/versions handleAdminListVersions
GET /api/admin/{subdomain}/rulesets/{id}/proposals handleAdminListProposals
POST /api/admin/{subdomain}/rulesets/{id}/proposals handleAdminCreateProposal
PATCH /api/admin/{subdomain}/rulesets/{id}/proposals/{pid} handleAdminUpdateProposal
GET /api/admin/{subdomain}/catalog handleAdminListCatalog
POST /api/admin/{subdomain}/catalog handleAdminAddCatalogEntry
DELETE /api/admin/{subdomain}/catalog/{id} handleAdminDeleteCatalogEntry
PATCH /api/admin/{subdomain}/catalog/{id}/routing-mode handleAdminSetCatalogRoutingMode
POST /api/admin/{subdomain}/members/{id}/rulesets handleAdminAssignRuleset
DELETE /api/admin/{subdomain}/members/{id}/rulesets/{rulesetId} handleAdminUnassignRuleset
GET /api/admin/{subdomain}/audit handleAdminGetAudit
GET /api/admin/{subdomain}/zaza/receipts handleAdminListReceipts
GET /api/admin/{subdomain}/settings handleAdminGetSettings
PATCH /api/admin/{subdomain}/settings handleAdminUpdateSettings
GET /api/member/{subdomain}/audit handleMemberGetAudit
GET /api/team/{subdomain}/catalog handleTeamCatalog
GET /api/registry/servers handleRegistrySearch
GET /api/registry/servers/* handleRegistryDetail
POST /api/registry/install handleRegistryInstall
POST /api/registry/connect handleRegistryConnect
POST /api/registry/register handleRegistryRegister
GET /api/registry/check-updates handleCheckUpdates
GET /api/migrate/scan handleMigrateScan
POST /api/migrate/server handleMigrateServer
GET /api/discovery/clients handleListDiscoveryClients
GET /api/config-files handleConfigFilesList
GET /api/config-files/read handleConfigFileRead
PUT /api/config-files/write handleConfigFileWrite
GET /api/needs-attention handleGetNeedsAttention
GET /api/diagnostics handleGetDiagnostics
POST /api/diagnostics/dismiss handleDismissDiagnostic
GET /api/scanner/detections handleListScannerDetections
GET /api/scanner/detections/count handleCountScannerDetections
POST /api/scanner/detections/dismiss handleDismissScannerDetection
POST /api/scanner/detections/dismiss-all handleDismissAllScannerDetections
GET /api/exec-sessions handleListExecSessions
POST /api/exec-sessions handleCreateExecSession
DELETE /api/exec-sessions/{exec_session_id} handleDeleteExecSession
POST /api/tools-governance/check HandleToolsGovernanceCheck gateway,built
POST /api/tools-governance/audit HandleToolsGovernanceAudit gateway,built
GET /api/native-filters/path-executables HandleNativeFilterPathExecutables gateway,built
GET /api/approvals/pending handleListPendingApprovals built
GET /api/approvals/recent handleListRecentDecisions built
POST /api/approvals/{ref}/decision handleDecision built
GET /api/approvals/pending-count handlePendingCount built
GET /api/approvals/{ref}/action handleApprovalAction built
GET /api/settings/log-only-mode handleGetLogOnlyMode
PUT /api/settings/log-only-mode handleSetLogOnlyMode
GET /api/settings/approval-timeout handleGetApprovalTimeout
PUT /api/settings/approval-timeout handleSetApprovalTimeout
GET /api/settings/notifications handleGetNotificationSettings
PUT /api/settings/notifications handlePutNotificationSettings
GET /api/settings/sensitive-data handleGetSensitiveDataSettings
PUT /api/settings/sensitive-data handlePutSensitiveDataSettings
GET /api/settings/project-grouping-mode handleGetProjectGroupingMode
PUT /api/settings/project-grouping-mode handleSetProjectGroupingMode
GET /api/settings/vault-key-export handleVaultKeyExport
GET /api/settings/vault-key-status handleVaultKeyStatus
GET /api/settings/cgp-fingerprint handleGetCGPFingerprint
GET /api/settings/notify-new-projects handleGetNotifyNewProjects
PUT /api/settings/notify-new-projects handleSetNotifyNewProjects
GET /api/projects handleListProjects
POST /api/projects handleCreateProject
GET /api/projects/sessions handleListProjectSessions
PUT /api/projects/{id} handleUpdateProject
DELETE /api/projects/{id} handleDeleteProject
POST /api/projects/{id}/confirm handleConfirmProject
POST /api/projects/{id}/reject handleRejectProject
POST /api/projects/{id}/rulesets handleAddProjectRuleset
DELETE /api/projects/{id}/rulesets/{ruleset_id} handleRemoveProjectRuleset
PUT /api/projects/{id}/rulesets/{ruleset_id}/set-default handleSetProjectDefault
GET /api/project-pointers handleListProjectPointers
POST /api/project-pointers/load handleLoadProjectPointer
POST /api/project-pointers/write handleWriteProjectPointer
DELETE /api/project-pointers/{id} handleDeleteProjectPointer
GET /api/project-pointers/{id}/wizard-state handleProjectPointerWizardState
GET /api/folder-groups handleListFolderGroups
PUT /api/folder-groups handleUpsertFolderGroup
POST /api/dev/broadcast handleDevBroadcast built
GET /api/token-optimizer-policies handleListTokenOptimizerPolicies
POST /api/token-optimizer-policies handleCreateTokenOptimizerPolicy
PUT /api/token-optimizer-policies/{id} handleUpdateTokenOptimizerPolicy
DELETE /api/token-optimizer-policies/{id} handleDeleteTokenOptimizerPolicy
GET /api/monitor/usage handleGetMonitorUsage
GET /api/monitor/settings handleGetMonitorSettings
PUT /api/monitor/settings handlePutMonitorSettings
GET /api/monitor/security/summary handleGetSecuritySummary
GET /api/monitor/security/timeline handleGetSecurityTimeline
GET /api/monitor/security/by-server handleGetSecurityByServer
GET /api/monitor/security/incidents handleGetSecurityIncidents
GET /dev/alerts handleDevAlerts
GET /.well-known/cgp-jwks.json handleGetCGPJWKS built
)";

struct GoldenRoute {
  server::MountedRoute route;
  bool gatewayOnly = false;
};

std::vector<GoldenRoute> Golden() {
  std::vector<GoldenRoute> out;
  std::istringstream in{std::string(kGolden)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto f = base::Fields(line);
    GoldenRoute g;
    g.route = {f.at(0), f.at(1), f.at(2), false};
    if (f.size() > 3) {
      g.route.built = base::Contains(f[3], "built");
      g.gatewayOnly = base::Contains(f[3], "gateway");
    }
    out.push_back(g);
  }
  return out;
}

std::vector<server::MountedRoute> Expected(bool withGateway) {
  std::vector<server::MountedRoute> out;
  for (const auto& g : Golden())
    if (withGateway || !g.gatewayOnly) out.push_back(g.route);
  return out;
}

std::string Describe(const server::MountedRoute& r) {
  return r.method + " " + r.path + " " + r.handler + (r.built ? " built" : "");
}

void ExpectSameTable(const std::vector<server::MountedRoute>& got, const std::vector<server::MountedRoute>& want) {
  for (const auto& w : want)
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << "missing or changed: " << Describe(w);
  for (const auto& g : got)
    EXPECT_NE(std::find(want.begin(), want.end(), g), want.end()) << "extra or changed: " << Describe(g);
  EXPECT_EQ(got.size(), want.size());
}

TEST(RouteTable, MountedTableIsTheGoldenList) {
  server::Deps deps;
  deps.version = "1.0.0";
  deps.mountGatewayRoutes = [](http::Router&) {};
  auto [router, srv] = server::New(std::move(deps));
  ExpectSameTable(srv->MountedRoutes(), Expected(true));
}

TEST(RouteTable, WithoutAGatewayItsRoutesAreLeftOut) {
  server::Deps deps;
  deps.version = "1.0.0";
  auto [router, srv] = server::New(std::move(deps));
  ExpectSameTable(srv->MountedRoutes(), Expected(false));
}

}  // namespace
