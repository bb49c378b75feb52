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
std::vector<Row> ServerRows();    // api/servers*.cpp: the inventory, probes, protection, removal, proxy

std::vector<Row> RulesetRows();         // api/rulesets.cpp: ruleset records
std::vector<Row> RulesetModeRows();     // api/ruleset_modes.cpp: server and tool modes in a ruleset
std::vector<Row> ClientDefaultRows();   // api/client_defaults.cpp: clients' default rulesets
std::vector<Row> OverrideRows();        // api/override.cpp: a server's access mode, the global override
std::vector<Row> ProjectRows();         // api/projects.cpp: projects and their rulesets
std::vector<Row> ProjectSettingRows();  // api/project_settings.cpp: folder groups, project settings
std::vector<Row> PointerRows();         // api/pointers.cpp: project pointer files and bindings
std::vector<Row> ExecSessionRows();     // api/exec_sessions.cpp: `corvd exec` sessions
std::vector<Row> ClientRows();          // api/clients.cpp: the client list, added paths, restart marks
std::vector<Row> ClientEjectRows();     // api/client_eject.cpp: handing a client's servers back
std::vector<Row> IntegrationRows();     // api/integrations.cpp: user client descriptors and logos
std::vector<Row> ConfigFileRows();      // api/config_files.cpp: the raw editor of client files
std::vector<Row> AutostartRows();       // api/autostart.cpp: the start at login

// Credentials and the vault.
std::vector<Row> CredentialRows();            // api/credentials.cpp: credential bindings, authentication status
std::vector<Row> MigrateRows();               // api/migrate.cpp: plain credentials moved into the vault
std::vector<Row> OAuthRows();                 // api/oauth.cpp: upstream OAuth sign-in
std::vector<Row> SecretRows();                // api/secrets.cpp: the vault's named secrets
std::vector<Row> VaultRows();                 // api/vaults.cpp: vaults and the items they hold
std::vector<Row> VaultHealthRows();           // api/vault_health.cpp: vault health, key export and status
std::vector<Row> TokenOptimizerPolicyRows();  // api/token_optimizer_policies.cpp: optimizer policies and links
std::vector<Row> MonitorUsageRows();          // api/monitor_usage.cpp: token usage and its valuation
std::vector<Row> GovernanceRows();            // api/governance.cpp: native tools' checks, audits and filters
std::vector<Row> CatalogueBrowseRows();       // api/catalogue_browse.cpp: search, detail, updates, targets
std::vector<Row> CatalogueInstallRows();      // api/catalogue_install.cpp: install from the catalogue
std::vector<Row> CatalogueConnectRows();      // api/catalogue_connect.cpp: connect a hosted server
std::vector<Row> CatalogueActivationRows();   // api/catalogue_activate.cpp: register, requirements, activate

// Oversight: what the gateway did and what needs the user.
std::vector<Row> ActivityFeedRows();     // api/activity_feed.cpp: audit summary, activity list and CSV, alert page
std::vector<Row> ScannerRows();          // api/scanner_detections.cpp: sensitive-data alerts and scanner settings
std::vector<Row> SecurityMonitorRows();  // api/monitor_security.cpp: the security monitor
std::vector<Row> AttentionRows();        // api/attention.cpp: the attention lists
std::vector<Row> DiagnosticsRows();      // api/diagnostics.cpp: health checks and their dismissals

// Every group's rows, built once.
const std::vector<Row>& AllRows();

}  // namespace corvd::server
