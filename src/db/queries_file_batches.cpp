/*
 * Keeps a marker per file batch, keyed by its journal's name, that can be written, asked for and
 * removed.
 */
#include "db/queries_file_batches.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Status FileBatchQueries::InsertCommittedFileBatch(const Ctx& ctx, sv journal) {
  return typed::Exec(*db_, ctx, Sql("InsertCommittedFileBatch"), journal);
}

// The statement yields a number: 0 gives false, 1 or more true. A failed read stays an error, so
// it cannot pass for "not committed".
base::Result<bool> FileBatchQueries::IsFileBatchCommitted(const Ctx& ctx, sv journal) {
  auto n = typed::One<int64_t>(*db_, ctx, Sql("IsFileBatchCommitted"), journal);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

base::Status FileBatchQueries::DeleteCommittedFileBatch(const Ctx& ctx, sv journal) {
  return typed::Exec(*db_, ctx, Sql("DeleteCommittedFileBatch"), journal);
}

}  // namespace corvd::db
