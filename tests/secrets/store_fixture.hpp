#pragma once
// A migrated store in a temporary folder and a secret store over it, for the credential tests.
#include <memory>

#include "secrets/store.hpp"
#include "support/store.hpp"

namespace corvd::testing {

inline secrets::Key KeyOf(uint8_t fill) {
  secrets::Key k;
  k.fill(fill);
  return k;
}

class CredentialStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    store_ = std::make_unique<secrets::SecretStore>(db_->Write(), KeyOf(0x11));
  }
  void TearDown() override {
    store_.reset();
    StoreTest::TearDown();
  }

  std::unique_ptr<secrets::SecretStore> store_;
};

}  // namespace corvd::testing
