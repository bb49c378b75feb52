#pragma once
// The progress of browser sign-ins to team organisations, in memory only: "pending" after a
// connect, "connected" once the membership is stored; an organisation without an entry is "idle".
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvd::server {

class AccountStatus {
 public:
  void Set(std::string_view org, std::string status) {
    std::lock_guard lk(mu_);
    status_[std::string(org)] = std::move(status);
  }
  void Remove(std::string_view org) {
    std::lock_guard lk(mu_);
    if (auto it = status_.find(org); it != status_.end()) status_.erase(it);
  }
  std::string Get(std::string_view org) const {
    std::lock_guard lk(mu_);
    auto it = status_.find(org);
    return it == status_.end() ? "idle" : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> status_;
};

}  // namespace corvd::server
