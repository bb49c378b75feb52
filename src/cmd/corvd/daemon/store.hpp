#pragma once
// The store as a component: opened and brought up to the current schema at start, closed at
// stop. Declared before every component that uses it, so it closes after all of them stopped.
#include <atomic>
#include <memory>
#include <string>

#include "base/lifecycle.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

class StoreComponent : public base::Component {
 public:
  StoreComponent(base::Lifecycle& lifecycle, std::string path) : Component(lifecycle), path_(std::move(path)) {}
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline deadline) override;

  // The open store; valid from a successful Start until the component is destroyed.
  db::DB& DB() const { return *db_; }
  bool Closed() const { return closed_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<db::DB> db_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvd::cmd
