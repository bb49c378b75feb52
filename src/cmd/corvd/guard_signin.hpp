#pragma once
// The guard's sign-in server as the guard command builds it: the vault for custom providers'
// secrets, the providers from the flags and the CORVD_GUARD_* environment, and a daily sweep
// of expired codes and refresh tokens.
#include <memory>
#include <string>

#include "db/db.hpp"
#include "guard/oauth_server.hpp"
#include "secrets/key_hold.hpp"

namespace corvd::cmd {

class GuardSignIn {
 public:
  struct Options {
    std::string dataDir, publicBaseURL, githubClientID, googleClientID;
    bool tls = false;
  };
  GuardSignIn(guard::GuardEngine& engine, db::DB& store, const Options& opts);
  ~GuardSignIn();
  guard::OAuthAS* Server() const { return oauth_.get(); }

 private:
  struct Sweeper;
  secrets::KeyHold keyHold_;  // while secrets_ keeps the key
  std::unique_ptr<secrets::SecretStore> secrets_;
  std::unique_ptr<guard::OAuthAS> oauth_;
  std::unique_ptr<Sweeper> sweeper_;
};

}  // namespace corvd::cmd
