#include "db/typed.hpp"

namespace corvd::db::typed {

base::Status ExecArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Args args) {
  auto r = db.ExecArgs(ctx, sql, args);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace corvd::db::typed
