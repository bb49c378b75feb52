// Certificates from a real test authority (pebble) over both validation methods, the cache
// and its file modes, and the validation certificate's form.
#include "acme/manager.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "acme/x509.hpp"
#include "base/encoding.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace corvd::acme {
namespace {

using corvd::testing::Pebble;
using corvd::testing::TempDir;

// The mask keeps only the permission bits, so the file type bits in st_mode do not disturb a
// comparison with 0600. A path that stat cannot read gives 0, which fails that comparison too.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The subject of the certificate curl sees at 127.0.0.1:port for name, trusting root only.
std::string ServedSubject(uint16_t port, const std::string& name, const std::string& root) {
  // What comes back is curl's whole output: the status code printed by -w, with any error text
  // merged in by 2>&1. It equals "204" only if the handshake, the name check and the request all
  // succeed. --resolve pins the name to loopback, so the handshake and certificate check use the
  // real name without DNS.
  std::string cmd = "curl -sS -o /dev/null -w '%{http_code}' --cacert " + root + " --resolve " + name + ":" +
                    std::to_string(port) + ":127.0.0.1 https://" + name + ":" + std::to_string(port) + "/ 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

// Each test gets its own authority, folder and pair of ports. Pebble is told the ports at start,
// so a test that wants validation to succeed must itself listen on httpPort_ for http-01 or on
// tlsPort_ for tls-alpn-01.
class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may use pebble_ without
    // a null check.
    if (!corvd::testing::PebbleInstalled()) GTEST_SKIP() << "pebble is not installed (scripts/setup installs it)";
    httpPort_ = corvd::testing::FreeLoopbackPort();
    tlsPort_ = corvd::testing::FreeLoopbackPort();
    std::string why;
    pebble_ = Pebble::Start(dir_.Path(), httpPort_, tlsPort_, why);
    ASSERT_TRUE(pebble_) << why;
    // mkdir fails on a folder that already exists, so this also proves that the test starts with
    // an empty cache.
    ASSERT_EQ(::mkdir(certs().c_str(), 0700), 0);
  }

  std::string certs() const { return dir_ / "certs"; }

  // Needs a running pebble_, so call it only after SetUp. CAFile is for the HTTPS connection to
  // the authority itself; the certificates it issues are checked against RootFile instead.
  ManagerConfig Config(std::vector<std::string> types) {
    ManagerConfig c;
    c.domain = "guard.test";
    c.certsDir = certs();
    c.client.directoryURL = pebble_->DirectoryURL();
    c.client.http.extraCAFile = pebble_->CAFile();
    c.client.pollLimit = std::chrono::seconds(60);
    c.challengeTypes = std::move(types);
    return c;
  }

  // Declared before pebble_ and therefore destroyed after it: the authority is gone before the
  // folder it was started in.
  TempDir dir_{"acme"};
  uint16_t httpPort_ = 0, tlsPort_ = 0;
  std::unique_ptr<Pebble> pebble_;
};

TEST_F(PebbleTest, Http01ObtainsCachesAndReusesTheCertificate) {
  auto manager = std::make_shared<CertManager>(Config({"http-01"}));
  EXPECT_FALSE(manager->LoadCached());
  EXPECT_TRUE(manager->NeedsRenewal());
  http::Server challenge([manager](http::ResponseWriter& w, http::Request& r) {
    auto keyAuth = manager->HttpChallenge(r.path);
    w.WriteHeader(keyAuth ? 200 : 404);
    if (keyAuth) (void)w.Write(*keyAuth);
  });
  // The listener must be up before Obtain, because the authority fetches the key authorization
  // from this port while that call is still running.
  ASSERT_TRUE(challenge.ListenTCP("127.0.0.1", httpPort_));

  auto st = manager->Obtain(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(manager->Obtained(), 1);
  EXPECT_FALSE(manager->NeedsRenewal());
  EXPECT_FALSE(manager->HttpChallenge("/.well-known/acme-challenge/x"));  // cleaned up
  for (const char* f : {"acme_account.key", "guard.test.key", "guard.test.crt"})
    EXPECT_EQ(Mode(certs() + "/" + f), 0600u) << f;

  // A second manager on the same folder serves the cache without asking the authority.
  CertManager again(Config({"http-01"}));
  ASSERT_TRUE(again.LoadCached());
  EXPECT_FALSE(again.NeedsRenewal());
  // Obtained counts what this manager object fetched, so it stays 0 although a certificate is
  // loaded; the equal expiry below ties that certificate to the first manager's.
  EXPECT_EQ(again.Obtained(), 0);
  EXPECT_EQ(again.Current()->NotAfter(), manager->Current()->NotAfter());

  // Served over TLS, trusted through pebble's root.
  http::Server site([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  http::TlsOptions tls;
  // Capturing by reference works because again is declared before site and so outlives the server
  // that calls this.
  tls.select = [&again](const http::TlsHello& h) { return again.Select(h); };
  auto l = site.ListenTLS("127.0.0.1", 0, tls);
  ASSERT_TRUE(l);
  EXPECT_EQ(ServedSubject(l->port, "guard.test", pebble_->RootFile()), "204");
  // Other names are refused.
  EXPECT_NE(ServedSubject(l->port, "other.test", pebble_->RootFile()), "204");
}

TEST_F(PebbleTest, TlsAlpn01ObtainsOverTheTlsPort) {
  auto manager = std::make_shared<CertManager>(Config({"tls-alpn-01"}));
  http::Server site([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  http::TlsOptions tls;
  tls.select = [manager](const http::TlsHello& h) { return manager->Select(h); };
  // One listener serves both purposes through Select: the validation handshake during Obtain, and
  // afterwards ordinary clients with the issued certificate. It has to be on tlsPort_, where the
  // authority connects.
  ASSERT_TRUE(site.ListenTLS("127.0.0.1", tlsPort_, tls));
  auto st = manager->Obtain(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ServedSubject(tlsPort_, "guard.test", pebble_->RootFile()), "204");
}

TEST_F(PebbleTest, NoValidationServerEndsWithTheAuthoritysReason) {
  CertManager manager(Config({"http-01"}));  // nothing listens on the HTTP port
  auto st = manager.Obtain(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("acme: authorization for guard.test is invalid"), std::string::npos)
      << st.error().Message();
  // A failed order must leave no certificate file behind, or a later LoadCached could find one.
  EXPECT_FALSE(base::FileExists(certs() + "/guard.test.crt"));
}

TEST(TlsAlpnCertificate, CarriesTheDigestInACriticalExtension) {
  auto key = EcKey::Generate();
  ASSERT_TRUE(key);
  auto pem = MakeTlsAlpnCertificate(*key, "guard.test", "token.thumb");
  ASSERT_TRUE(pem) << pem.error().Message();
  // The BIO reads pem's memory without copying it, so pem must stay alive until the certificate is
  // parsed. The parsed certificate is independent of the BIO, which can be freed at once.
  BIO* b = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_TRUE(cert);
  // The final 1 accepts only the dotted numeric form, so the lookup does not depend on OpenSSL
  // knowing a name for this extension.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int idx = X509_get_ext_by_OBJ(cert, oid, -1);
  // The search returns a negative index when the extension is absent, so this must stop the test
  // before idx is used.
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(cert, idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  auto digest = base::Sha256("token.thumb");
  // The extension value is itself DER: tag 0x04 for an octet string, length 0x20 for 32, then the
  // 32 digest bytes, 34 bytes in all.
  std::string want = std::string("\x04\x20", 2);
  want.append(base::BytesView(digest));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)), want);
  // The result is 1 for a match, 0 for none and negative for an error, so it is compared with 1
  // and not just tested for being non-zero.
  EXPECT_EQ(X509_check_host(cert, "guard.test", 0, 0, nullptr), 1);
  ASN1_OBJECT_free(oid);
  X509_free(cert);
}

TEST(EcKeyTest, SignatureIsRawRAndSAndKeyRoundTrips) {
  auto key = EcKey::Generate();
  ASSERT_TRUE(key);
  auto sig = key->SignES256("payload");
  ASSERT_TRUE(sig);
  // ES256 in a JWS uses r and s as fixed 32-byte numbers, hence 64 bytes; OpenSSL's usual DER form
  // varies in length.
  ASSERT_EQ(sig->size(), 64u);
  // Round trip through PEM keeps the public key (so the thumbprint).
  auto back = EcKey::FromPem(key->PrivatePem());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Thumbprint(), key->Thumbprint());
  // The first 31 characters end at the quote that opens x, just before the key's own data. A JWK
  // thumbprint hashes the members in this sorted order without spaces, so a change of layout would
  // change it.
  EXPECT_EQ(key->PublicJwk().substr(0, 31), R"({"crv":"P-256","kty":"EC","x":")");
  EXPECT_FALSE(EcKey::FromPem("not a key"));
}

}  // namespace
}  // namespace corvd::acme
