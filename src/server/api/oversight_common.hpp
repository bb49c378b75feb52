#pragma once
// What the oversight routes (activity, scanner alerts, monitors, attention, diagnostics) share:
// reading a number from a query, the servers' names, and the dismissal sets kept in settings.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "server/handler.hpp"

namespace corvd::server {

// A decimal integer: an optional sign and digits only, within 64 bits; nullopt otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);

// Server id -> name from one read of the servers table; nullopt when there is no store or the
// read fails.
std::optional<std::map<std::string, std::string>> ServerNames(const Ctx& c);

// A setting that holds a JSON list of ids: the set, empty when absent, empty or not a JSON
// list of texts.
std::set<std::string> ReadIDSet(db::DBTX& pool, const base::Context& ctx, std::string_view key);
// Adds id to such a setting and stores the whole list. Additions run one at a time, so two
// requests at once both keep their id. A failure to store is ignored.
void AddToIDSet(db::DB& database, const base::Context& ctx, std::string_view key, const std::string& id);

}  // namespace corvd::server
