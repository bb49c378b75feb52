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

// Credentials and the vault.
std::vector<Row> CredentialRows();   // api/credentials.cpp: credential bindings, authentication status
std::vector<Row> MigrateRows();      // api/migrate.cpp: plain credentials moved into the vault
std::vector<Row> OAuthRows();        // api/oauth.cpp: upstream OAuth sign-in
std::vector<Row> SecretRows();       // api/secrets.cpp: the vault's named secrets
std::vector<Row> VaultRows();        // api/vaults.cpp: vaults and the items they hold
std::vector<Row> VaultHealthRows();  // api/vault_health.cpp: vault health, key export and status
std::vector<Row> CredentialRows();   // api/credentials.cpp: credential bindings, authentication status
std::vector<Row> MigrateRows();      // api/migrate.cpp: plain credentials moved into the vault
std::vector<Row> OAuthRows();        // api/oauth.cpp: upstream OAuth sign-in
std::vector<Row> SecretRows();       // api/secrets.cpp: the vault's named secrets
std::vector<Row> VaultRows();        // api/vaults.cpp: vaults and the items they hold
std::vector<Row> VaultHealthRows();  // api/vault_health.cpp: vault health, key export and status

// Every group's rows, built once.
const std::vector<Row>& AllRows();

}  // namespace corvd::server
