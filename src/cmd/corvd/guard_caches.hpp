#pragma once
#include "db/db.hpp"
#include "guard/engine.hpp"

namespace corvd::cmd {

// Puts adapters over the store's result cache (300 s per result) and schema cache in place of
// the engine's no-op caches.
void InstallGuardCaches(guard::GuardEngine& engine, db::DB& database);

}  // namespace corvd::cmd
