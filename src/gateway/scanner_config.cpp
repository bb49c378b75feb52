/*
 * Builds the response scanner's configuration by laying stored settings over a fixed action table.
 */
#include "gateway/scanner_config.hpp"

#include <array>
#include <utility>

#include "db/queries_settings.hpp"

namespace corvd::gateway {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kDefaultActions{{
    {"AWS_ACCESS_KEY", "block"},
    {"AWS_SECRET_KEY", "block"},
    {"GITHUB_TOKEN", "block"},
    {"ANTHROPIC_KEY", "block"},
    {"OPENAI_KEY", "block"},
    {"STRIPE_KEY", "block"},
    {"PRIVATE_KEY_BLOCK", "block"},
    {"DB_CONNECTION_STRING", "redact"},
    {"CREDIT_CARD", "redact"},
    {"HIGH_ENTROPY_STRING", "log"},
}};

}  // namespace

scanner::Config DefaultScannerConfig() {
  scanner::Config cfg;
  cfg.Enabled = true;
  for (const auto& [name, action] : kDefaultActions) cfg.PatternActions.emplace(name, action);
  return cfg;
}

scanner::Config loadScannerConfig(const base::Context& ctx, db::DBTX& readPool) {
  scanner::Config cfg = DefaultScannerConfig();
  db::SettingsQueries q(readPool);
  // A failed read or another text, such as "False" or "0", leaves the scanner enabled.
  if (auto enabled = q.GetSetting(ctx, "scanner_enabled"); enabled && *enabled == "false") cfg.Enabled = false;
  // Only the table's names are looked up, so a setting for another pattern is not read. With
  // "scanner_action_CREDIT_CARD" set to "block", that entry changes from "redact" to "block"; an
  // empty value keeps "redact".
  for (const auto& [name, action] : kDefaultActions) {
    auto v = q.GetSetting(ctx, "scanner_action_" + std::string(name));
    if (v && !v->empty()) cfg.PatternActions.insert_or_assign(std::string(name), *v);
  }
  return cfg;
}

}  // namespace corvd::gateway
