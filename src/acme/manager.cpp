/*
 * Keeps one domain's TLS certificate ready to serve and renews it through the certificate
 * authority. Run drives the work: NeedsRenewal decides, and Obtain makes the keys and hands this
 * object to the client as its challenge solver, so that Present and CleanUp fill and empty the
 * state HttpChallenge and Select answer from. mu_ guards the current certificate, the pending
 * challenges and the counter, and is held for short reads and swaps, not during key generation or
 * file writes. config_ changes only in the constructor, so it is read without the lock.
 */
#include "acme/manager.hpp"

#include <cstdlib>
#include <thread>

#include "acme/x509.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace corvd::acme {

using namespace std::chrono_literals;

namespace {
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr const char* kAccountKeyFile = "acme_account.key";
}  // namespace

ManagerConfig ConfigFromEnvironment(std::string domain, std::string certsDir) {
  ManagerConfig c;
  c.domain = std::move(domain);
  c.certsDir = std::move(certsDir);
  const char* url = std::getenv(kDirectoryURLEnv);
  // A variable that is set but empty counts as unset.
  c.client.directoryURL = url && *url ? url : std::string(kDefaultDirectoryURL);
  const char* ca = std::getenv(kCAFileEnv);
  if (ca && *ca) c.client.http.extraCAFile = ca;
  c.client.http.timeout = 30s;
  c.client.http.userAgent = "corvd-acme";
  return c;
}

bool ValidDomain(std::string_view d) {
  // The name becomes part of a file path and of the certificate's extension text, so the accepted
  // alphabet leaves out slashes, commas and blanks. Empty labels fail as well: "a..b", ".a" and
  // "a." are all refused.
  if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.' || d.find("..") != std::string_view::npos)
    return false;
  for (char c : d)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return true;
}

CertManager::CertManager(ManagerConfig config) : config_(std::move(config)) {
  // Select compares names exactly and the cache files are named after the domain, so one spelling
  // is fixed here.
  for (auto& c : config_.domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool CertManager::LoadCached() {
  if (!ValidDomain(config_.domain)) return false;
  auto id = http::LoadTlsIdentity(Path(config_.domain + ".crt"), Path(config_.domain + ".key"));
  if (!id) return false;
  std::lock_guard lk(mu_);
  current_ = *id;
  return true;
}

bool CertManager::NeedsRenewal() const {
  std::lock_guard lk(mu_);
  // Having no certificate counts as due. With the default of 720 hours, one with 29 days left is
  // renewed and one with 31 days left is not.
  return !current_ || current_->NotAfter() - std::chrono::system_clock::now() < config_.renewBefore;
}

std::shared_ptr<const http::TlsIdentity> CertManager::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

int CertManager::Obtained() const {
  std::lock_guard lk(mu_);
  return obtained_;
}

base::Result<EcKey> CertManager::AccountKey() {
  std::string path = Path(kAccountKeyFile);
  // A key file that exists but cannot be read or parsed is an error; falling through to Generate
  // would overwrite the stored account key with a new one.
  if (base::FileExists(path)) {
    auto pem = base::ReadFile(path);
    if (!pem) return base::WrapFail("acme: account key", pem.error());
    return EcKey::FromPem(*pem);
  }
  auto key = EcKey::Generate();
  if (!key) return key;
  if (auto st = base::WriteFileAtomic(path, key->PrivatePem(), 0600); !st)
    return base::WrapFail("acme: save account key", st.error());
  return key;
}

base::Status CertManager::Obtain(const base::Context& ctx) {
  if (!ValidDomain(config_.domain)) return base::Failf("acme: invalid domain {:?}", config_.domain);
  auto account = AccountKey();
  if (!account) return std::unexpected(account.error());
  auto certKey = EcKey::Generate();
  if (!certKey) return std::unexpected(certKey.error());
  Client client(config_.client, std::move(*account));
  // mu_ must not be held here: the client gets this object as its solver, and Present and CleanUp
  // lock the same non-recursive mutex.
  auto chain = client.ObtainCertificate(ctx, config_.domain, *certKey, *this);
  if (!chain) return std::unexpected(chain.error());
  std::string keyPem = certKey->PrivatePem();
  // Parsed before anything is written, so a chain that does not load with its key never replaces
  // the cached files.
  auto id = http::ParseTlsIdentity(*chain, keyPem);
  if (!id) return base::WrapFail("acme: issued certificate", id.error());
  // The key first: a chain on disk always has its key beside it.
  if (auto st = base::WriteFileAtomic(Path(config_.domain + ".key"), keyPem, 0600); !st)
    return base::WrapFail("acme: cache key", st.error());
  if (auto st = base::WriteFileAtomic(Path(config_.domain + ".crt"), *chain, 0600); !st)
    return base::WrapFail("acme: cache certificate", st.error());
  std::lock_guard lk(mu_);
  current_ = *id;
  ++obtained_;
  return {};
}

void CertManager::Run(const base::Context& ctx) {
  auto wait = 30s;
  while (!ctx.Err()) {
    std::chrono::seconds next = 12h;
    if (NeedsRenewal()) {
      if (auto st = Obtain(ctx); !st) {
        // A failure caused by shutdown is neither logged nor retried.
        if (ctx.Err()) return;
        base::log::Printf("corvd guard: certificate for {} (retrying in {}s): {}", config_.domain, wait.count(),
                          st.error().Message());
        // Taken before the doubling, so the pause matches the logged one. Repeated failures wait
        // 30, 60, 120 and so on up to 1920 seconds, then 3600, since 3840 is capped; a success
        // starts again at 30.
        next = wait;
        wait = std::min<std::chrono::seconds>(wait * 2, 1h);
      } else {
        base::log::Printf("corvd guard: certificate for {} obtained", config_.domain);
        wait = 30s;
      }
    }
    ctx.WaitFor(next);
  }
}

std::shared_ptr<const http::TlsIdentity> CertManager::Select(const http::TlsHello& hello) const {
  std::lock_guard lk(mu_);
  if (!hello.serverName.empty() && hello.serverName != config_.domain) return nullptr;
  // Null unless a tls-alpn-01 challenge is pending; the domain's own certificate is not used in
  // its place.
  if (hello.acmeTlsAlpn) return alpnCert_;
  return current_;
}

std::optional<std::string> CertManager::HttpChallenge(std::string_view path) const {
  if (!path.starts_with(kChallengePrefix)) return std::nullopt;
  std::string token(path.substr(kChallengePrefix.size()));
  std::lock_guard lk(mu_);
  auto it = httpTokens_.find(token);
  if (it == httpTokens_.end()) return std::nullopt;
  return it->second;
}

base::Status CertManager::Present(const std::string& type, const std::string& domain, const std::string& token,
                                  const std::string& keyAuthorization) {
  if (type == "http-01") {
    std::lock_guard lk(mu_);
    httpTokens_[token] = keyAuthorization;
    return {};
  }
  if (type == "tls-alpn-01") {
    auto key = EcKey::Generate();
    if (!key) return std::unexpected(key.error());
    auto cert = MakeTlsAlpnCertificate(*key, domain, keyAuthorization);
    if (!cert) return std::unexpected(cert.error());
    auto id = http::ParseTlsIdentity(*cert, key->PrivatePem());
    if (!id) return std::unexpected(id.error());
    std::lock_guard lk(mu_);
    // There is a single slot: a second pending challenge of this type replaces the first, and
    // CleanUp empties it whatever the token.
    alpnCert_ = *id;
    return {};
  }
  return base::Failf("acme: unsupported challenge {}", type);
}

void CertManager::CleanUp(const std::string& type, const std::string&, const std::string& token) {
  std::lock_guard lk(mu_);
  if (type == "http-01") httpTokens_.erase(token);
  if (type == "tls-alpn-01") alpnCert_.reset();
}

}  // namespace corvd::acme
