#pragma once
// A transaction: it holds one connection of its pool from BEGIN until Commit or Rollback, and
// runs every statement given to it on that connection. Destroying an open one rolls it back.
#include <mutex>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::db {

class Tx : public DBTX {
 public:
  explicit Tx(ConnLease lease) : lease_(std::move(lease)) {}
  ~Tx() override { (void)Rollback(); }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  base::Result<ConnRef> Acquire(const base::Context& ctx) override;
  base::Status Commit();
  // Rolls back; after Commit or an earlier Rollback it reports that the transaction is done.
  base::Status Rollback();

 private:
  base::Status Finish(std::string_view statement);

  std::mutex mu_;
  ConnLease lease_;
  bool done_ = false;
};

}  // namespace corvd::db
