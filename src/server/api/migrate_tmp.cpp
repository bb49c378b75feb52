/*
 * Supplies a MigrateRows whose route table is empty, so it contributes no routes.
 */
#include "server/api/groups.hpp"
namespace corvd::server {
std::vector<Row> MigrateRows() { return {}; }
}  // namespace corvd::server
