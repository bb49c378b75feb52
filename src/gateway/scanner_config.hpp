#pragma once
// The response scanner's configuration: the built-in action table and the settings that
// change it ("scanner_enabled", "scanner_action_<PATTERN>").
#include "base/context.hpp"
#include "db/dbtx.hpp"
#include "scanner/scanner.hpp"

namespace corvd::gateway {

// Enabled, with the default action of each of the ten table patterns.
scanner::Config DefaultScannerConfig();

// The default table changed by the settings: disabled only when "scanner_enabled" reads
// exactly "false"; a non-empty "scanner_action_<name>" replaces that table pattern's action.
// Read errors keep the defaults.
scanner::Config loadScannerConfig(const base::Context& ctx, db::DBTX& readPool);

}  // namespace corvd::gateway
