#include "db/typed.hpp"

namespace corvd::db::typed {

base::Status FinishWrite(Statement& st) {
  if (st.ReadOnly()) return {};
  // The change is made by then: what is left is its buffered rows and its commit, which the
  // caller's end must not cut short, or a committed write would be reported as failed.
  for (;;) {
    switch (st.Next(base::Context::Background())) {
      case Statement::Step::Row:
        continue;
      case Statement::Step::Done:
        return {};
      case Statement::Step::Error:
        return std::unexpected(st.LastError());
    }
  }
}

base::Status ExecArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Args args) {
  auto r = db.ExecArgs(ctx, sql, args);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace corvd::db::typed
