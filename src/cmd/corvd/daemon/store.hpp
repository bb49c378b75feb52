#pragma once
// The store as a component: opened and brought up to the current schema at start, closed at
// stop. Declared before every component that uses it, so it closes after all of them stopped.
//
// A start reads only what opening the store reads (its header and schema), whatever the store's
// size. Every page is read where a start does not wait for it: in the background once the daemon
// serves, or before the opening when the last run did not stop cleanly (its marker file is still
// there). Damage found stops the writes; reads go on.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/lifecycle.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

class StoreComponent : public base::Component {
 public:
  StoreComponent(base::Lifecycle& lifecycle, std::string path) : Component(lifecycle), path_(std::move(path)) {}
  ~StoreComponent() override;
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline deadline) override;

  // Reads every page of the store, read-only, on a thread of its own; damage found stops the
  // writes and is logged with the way out. Nothing when the start already read every page.
  void CheckInBackground();

  // The open store; valid from a successful Start until the component is destroyed.
  db::DB& DB() const { return *db_; }
  bool Closed() const { return closed_; }
  const std::string& Path() const { return path_; }
  // The file that says a daemon has the store open: left behind, it says the last run did not
  // stop cleanly.
  std::string RunningMarker() const;

 private:
  std::string path_;
  std::unique_ptr<db::DB> db_;
  std::atomic<bool> closed_{false};
  base::CancelFunc stopCheck_;
  std::jthread check_;
};

}  // namespace corvd::cmd
