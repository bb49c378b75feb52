#pragma once
// A client of a certificate authority's automatic issuance protocol (RFC 8555): an account
// with an ES256 key, orders for one DNS name, domain validation over HTTP (http-01) or the
// TLS port (tls-alpn-01), finalization with a certificate request, and the chain's download.
#include <memory>
#include <string>
#include <vector>

#include "acme/keys.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"

namespace corvd::acme {

// Answers the validator for one challenge while it is pending.
class ChallengeSolver {
 public:
  virtual ~ChallengeSolver() = default;
  // The challenge types this solver can answer, most preferred first ("http-01", "tls-alpn-01").
  virtual std::vector<std::string> Types() const = 0;
  virtual base::Status Present(const std::string& type, const std::string& domain, const std::string& token,
                               const std::string& keyAuthorization) = 0;
  virtual void CleanUp(const std::string& type, const std::string& domain, const std::string& token) = 0;
};

struct ClientConfig {
  std::string directoryURL;
  http::ClientOptions http;
  // Longest wait for a validation or an issuance to finish.
  std::chrono::seconds pollLimit{300};
};

class Client {
 public:
  Client(ClientConfig config, EcKey accountKey);
  ~Client();

  // Creates the account (or finds the existing one for the key), agreeing to the terms.
  base::Status Register(const base::Context& ctx);
  // Orders, validates and downloads a certificate for domain over certKey: the PEM chain.
  base::Result<std::string> ObtainCertificate(const base::Context& ctx, const std::string& domain, const EcKey& certKey,
                                              ChallengeSolver& solver);

  const std::string& AccountURL() const { return kid_; }

 private:
  struct Directory {
    std::string newNonce, newAccount, newOrder;
  };
  struct Reply {
    int status = 0;
    http::Headers headers;
    std::string body;
  };

  base::Status LoadDirectory(const base::Context& ctx);
  base::Result<std::string> Nonce(const base::Context& ctx);
  // A signed POST (payload "" for POST-as-GET); a bad nonce is retried with a fresh one.
  base::Result<Reply> Post(const base::Context& ctx, const std::string& url, const std::string& payload,
                           bool useJwk = false, const std::string& accept = "");
  base::Status Authorize(const base::Context& ctx, const std::string& authzURL, ChallengeSolver& solver);
  // Polls url (POST-as-GET) until its status is one of done; fails on "invalid".
  base::Result<Reply> PollUntil(const base::Context& ctx, const std::string& url, const std::vector<std::string>& done,
                                std::string_view what);

  ClientConfig config_;
  EcKey key_;
  http::Client http_;
  Directory dir_;
  bool haveDir_ = false;
  std::string nonce_;
  std::string kid_;
};

}  // namespace corvd::acme
