/*
 * Joins the rows of the handler groups into one table that lives as long as the process. On its
 * first call AllRows runs the listed group functions in order and appends what each returns to a
 * single vector; later calls return a reference to that same vector. A group that is declared but
 * not listed here adds nothing to the table, so a new group needs both a declaration and an entry
 * in the list.
 */
#include "server/api/groups.hpp"

namespace corvd::server {

const std::vector<Row>& AllRows() {
  // The language runs this initialiser once, even when several threads make the first call
  // together; the others wait for it to finish.
  static const std::vector<Row> rows = [] {
    std::vector<Row> all;
    for (auto group : {HealthRows,
                       ServiceRows,
                       ApprovalRows,
                       ShimRows,
                       ActivityRows,
                       IdentityRows,
                       ServerRows,
                       RulesetRows,
                       RulesetModeRows,
                       ClientDefaultRows,
                       OverrideRows,
                       ProjectRows,
                       ProjectSettingRows,
                       PointerRows,
                       ExecSessionRows,
                       ClientRows,
                       ClientEjectRows,
                       IntegrationRows,
                       ConfigFileRows,
                       AutostartRows,
                       CredentialRows,
                       MigrateRows,
                       OAuthRows,
                       SecretRows,
                       VaultRows,
                       VaultHealthRows,
                       TokenOptimizerPolicyRows,
                       MonitorUsageRows,
                       GovernanceRows,
                       CatalogueBrowseRows,
                       CatalogueInstallRows,
                       CatalogueConnectRows,
                       CatalogueActivationRows,
                       ActivityFeedRows,
                       ScannerRows,
                       SecurityMonitorRows,
                       AttentionRows,
                       DiagnosticsRows,
                       ApprovalSettingRows,
                       IntegrityRows,
                       NotificationSettingRows,
                       ExportRows,
                       TeamAccountRows,
                       TeamAdminRows,
                       TeamCatalogRows}) {
      auto rows = group();
      // The group's vector is dropped after this turn, so its rows are moved, keeping their order.
      all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return all;
  }();
  return rows;
}

}  // namespace corvd::server
