#pragma once
// What is known of the store file's pages while it is open: not checked yet, being checked,
// every page read back intact, or damaged. Damage, once seen by any connection or by the full
// check, stays for the life of the open store: the write pool then refuses every write and no
// connection folds the write-ahead log into the file, so the file stays as it was found.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvd::db {

class StoreHealth {
 public:
  enum class State { Unchecked, Checking, Intact, Damaged };

  State Get() const;
  // The first damage found (SQLite's words and the finding); "" while there is none.
  std::string Damage() const;
  bool Damaged() const { return Get() == State::Damaged; }

  // Checking and Intact never replace Damaged.
  void Set(State state);
  // Records the damage (the first reason is kept) and tells every listener once.
  void MarkDamaged(const std::string& reason);
  // Called once, on the thread that marks the damage; never while the health's lock is held.
  void OnDamage(std::function<void(const std::string&)> listener);

  // "ok", "checking" (the full check runs), "intact" or "damaged": for the health answers.
  static const char* Name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::Unchecked;
  std::string damage_;
  std::vector<std::function<void(const std::string&)>> listeners_;
};

}  // namespace corvd::db
