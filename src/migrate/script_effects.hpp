#pragma once
// What a migration script leaves in the schema once it committed: the tables, indexes and
// triggers it creates (and does not drop again), those it drops, and the columns it adds. A store
// that shows every one of them holds the script's work.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/pool.hpp"

namespace corvd::migrate {

struct SchemaEffect {
  std::string type;   // "table", "index", "trigger" or "column"
  std::string table;  // for a column: its table
  std::string name;
  bool present = true;  // false: the script drops it
};

// The effects of script, read from its statements' first lines (CREATE, DROP, ALTER TABLE ... ADD).
std::vector<SchemaEffect> ScriptEffects(std::string_view script);

// Whether the schema the pool reads shows every effect; false for a script without effects (its
// work cannot be seen in the schema).
base::Result<bool> SchemaShows(db::Pool& pool, const std::vector<SchemaEffect>& effects);

}  // namespace corvd::migrate
