#pragma once
// Certificates for one domain, kept up to date: the cached certificate is served while it is
// good; a missing or expiring one is obtained from the certificate authority, with the
// validator answered over HTTP (HttpChallenge) or the TLS port (Select). The cache folder
// holds the account key and the domain's key and chain, each file mode 0600.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acme/client.hpp"
#include "base/context.hpp"
#include "http/tls.hpp"

namespace corvd::acme {

// The directory URL used when none is configured.
inline constexpr std::string_view kDefaultDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";
// Environment variables: the directory URL, and a PEM file of authorities to trust beside the
// system's (a private or test certificate authority).
inline constexpr const char* kDirectoryURLEnv = "CORVD_ACME_DIRECTORY_URL";
inline constexpr const char* kCAFileEnv = "CORVD_ACME_CA_FILE";

struct ManagerConfig {
  std::string domain;
  std::string certsDir;  // exists, mode 0700
  ClientConfig client;
  std::vector<std::string> challengeTypes{"http-01", "tls-alpn-01"};
  // A certificate is renewed when less than this is left of it.
  std::chrono::hours renewBefore{30 * 24};
};

// A configuration from the environment variables above, for domain and certsDir.
ManagerConfig ConfigFromEnvironment(std::string domain, std::string certsDir);

// A DNS name certificates can be requested for (letters, digits, hyphens, dots).
bool ValidDomain(std::string_view domain);

class CertManager : public ChallengeSolver {
 public:
  explicit CertManager(ManagerConfig config);

  // Takes the cached certificate when it names the domain; true when one was loaded.
  bool LoadCached();
  bool NeedsRenewal() const;
  // Obtains a certificate, caches it and serves it from then on.
  base::Status Obtain(const base::Context& ctx);
  // Until ctx ends: obtains when needed, retrying failures with a growing wait, and checks
  // again twice a day. Failures are logged.
  void Run(const base::Context& ctx);

  std::shared_ptr<const http::TlsIdentity> Current() const;
  // The certificate for a TLS hello: the validation certificate for "acme-tls/1", the
  // domain's certificate otherwise; nullptr (refused) for other names or none yet.
  std::shared_ptr<const http::TlsIdentity> Select(const http::TlsHello& hello) const;
  // The key authorization for a request path "/.well-known/acme-challenge/<token>".
  std::optional<std::string> HttpChallenge(std::string_view path) const;

  // How many certificates were obtained from the authority by this manager.
  int Obtained() const;

  std::vector<std::string> Types() const override { return config_.challengeTypes; }
  base::Status Present(const std::string& type, const std::string& domain, const std::string& token,
                       const std::string& keyAuthorization) override;
  void CleanUp(const std::string& type, const std::string& domain, const std::string& token) override;

 private:
  base::Result<EcKey> AccountKey();
  std::string Path(const std::string& name) const { return config_.certsDir + "/" + name; }

  ManagerConfig config_;
  mutable std::mutex mu_;
  std::shared_ptr<const http::TlsIdentity> current_;
  std::map<std::string, std::string> httpTokens_;      // token -> key authorization
  std::shared_ptr<const http::TlsIdentity> alpnCert_;  // while a tls-alpn-01 is pending
  int obtained_ = 0;
};

}  // namespace corvd::acme
