#pragma once
// The client-file batches whose store change committed, by their journal's name
// (committed_file_batches): queries/file_batches.sql.
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::db {

class FileBatchQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit FileBatchQueries(DBTX& db) : db_(&db) {}

  // Written in the transaction of the change whose files the batch wrote.
  Status InsertCommittedFileBatch(const Ctx& ctx, sv journal);
  Result<bool> IsFileBatchCommitted(const Ctx& ctx, sv journal);
  Status DeleteCommittedFileBatch(const Ctx& ctx, sv journal);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
