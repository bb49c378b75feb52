#pragma once
// A gateway over a fresh migrated store, with a policy engine, a captured plain log and a
// captured activity feed.
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "db/test_store.hpp"
#include "gateway/gateway.hpp"
#include "policy/engine.hpp"
#include "support/tools.hpp"

namespace corvd::testing {

class GatewayTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    gw_ = MakeGateway(Deps());
  }
  void TearDown() override {
    gw_.reset();
    StoreTest::TearDown();
  }

  // What the fixture's gateway is built from: the store, the policy engine, the kept log lines
  // and hub messages. A test changes a field and builds its own with MakeGateway.
  gateway::Dependencies Deps() {
    return {
        .policy = policy_,
        .database = *db_,
        .dbWrite = db_->Write(),
        .logger =
            [this](std::string_view line) {
              std::lock_guard lk(mu_);
              lines_.emplace_back(line);
            },
        .version = "1.0.0-test",
        .hub = [this](std::string m) { return KeepHub(std::move(m)); },
        .execSessions = execSessions_,
        .settingsChanged = settings_,
        // A failed set-up may be tried again soon.
        .setupRetryBackoff = std::chrono::milliseconds(300),
    };
  }
  std::unique_ptr<gateway::Gateway> MakeGateway(gateway::Dependencies deps) {
    return std::make_unique<gateway::Gateway>(std::move(deps));
  }

  // The hub sink of a gateway the test builds: keeps every message for Hub().
  bool KeepHub(std::string m) {
    std::lock_guard lk(mu_);
    hub_.push_back(std::move(m));
    return true;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Logged(std::string_view text) {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Hub() {
    std::lock_guard lk(mu_);
    return hub_;
  }

  policy::PolicyEngine policy_;
  // What the daemon would share between the gateway and the REST handlers.
  std::shared_ptr<gateway::ExecSessionRegistry> execSessions_ = std::make_shared<gateway::ExecSessionRegistry>();
  std::shared_ptr<gateway::SettingsChanged> settings_ = std::make_shared<gateway::SettingsChanged>();
  std::unique_ptr<gateway::Gateway> gw_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> hub_;
};

}  // namespace corvd::testing
