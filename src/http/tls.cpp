// Certificates and the OpenSSL server context: the certificate is picked in the client-hello
// callback (where both the server name and the offered protocols are known), and the
// application protocol in the ALPN callback.
#include "http/tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "http/tls_server.hpp"

namespace corvd::http {

// Owns all three OpenSSL objects. The free functions accept null, so a partly filled Impl can be
// dropped when ParseTlsIdentity fails midway. It must not be copied, or both copies would free the
// same objects.
struct TlsIdentity::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the certificates after the leaf
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

TlsIdentity::TlsIdentity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsIdentity::~TlsIdentity() = default;

// Certificate times are UTC, hence timegm and not mktime. A time that cannot be read gives the
// epoch, which compares as long expired.
std::chrono::system_clock::time_point TlsIdentity::NotAfter() const {
  tm t{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(impl_->leaf), &t) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(base::ErrnoError("open " + path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The leaf must come first in chainPem; the certificates after it become the chain, in their
// order. The key has to belong to the leaf.
base::Result<std::shared_ptr<const TlsIdentity>> ParseTlsIdentity(std::string_view chainPem, std::string_view keyPem) {
  // OpenSSL keeps a queue of errors for each thread; one left by earlier work could be taken for a
  // failure of this call.
  ERR_clear_error();
  auto impl = std::make_unique<TlsIdentity::Impl>();
  // The BIO reads the caller's bytes in place, so they must stay valid until parsing is done.
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  impl->leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!impl->leaf) return base::Fail("tls: no certificate found in the certificate PEM");
  // With no further certificate the chain stays an empty stack. A push hands each certificate to
  // the stack, and ~Impl frees them with it.
  impl->chain = sk_X509_new_null();
  while (X509* c = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, c);
  ERR_clear_error();  // the end of the PEM text reads as an error
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  impl->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!impl->key) return base::Fail("tls: no private key found in the key PEM");
  // Finds a mismatched pair when it is loaded, before any client meets it in a handshake.
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match certificate");
  }
  return std::make_shared<const TlsIdentity>(std::move(impl));
}

base::Result<std::shared_ptr<const TlsIdentity>> LoadTlsIdentity(const std::string& certFile,
                                                                 const std::string& keyFile) {
  auto cert = ReadFile(certFile);
  if (!cert) return base::WrapFail("tls: read certificate", cert.error());
  auto key = ReadFile(keyFile);
  if (!key) return base::WrapFail("tls: read key", key.error());
  return ParseTlsIdentity(*cert, *key);
}

// Ignores the hello, so each handshake gets the same identity, which the returned function keeps
// alive. With a null identity OnClientHello refuses every handshake.
TlsCertificateSelector FixedCertificate(std::shared_ptr<const TlsIdentity> identity) {
  return [identity = std::move(identity)](const TlsHello&) { return identity; };
}

namespace detail {

// OnClientHello gets the address of this object through ctx. A session holds its own reference to
// ctx but none to this Impl, so the TlsServerContext must outlive the handshakes of its sessions.
struct TlsServerContext::Impl {
  SSL_CTX* ctx = nullptr;
  TlsOptions options;
  ~Impl() { SSL_CTX_free(ctx); }
};

TlsServerContext::TlsServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerContext::~TlsServerContext() = default;

// The caller owns the returned session and must free it; null means it could not be set up.
// SSL_set_fd does not take over fd, so freeing the session leaves the socket open.
ssl_st* TlsServerContext::NewSession(int fd) const {
  SSL* ssl = SSL_new(impl_->ctx);
  if (!ssl) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  // A reply the socket could not take at once is finished from another buffer, by another thread.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ssl;
}

namespace {

constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";
constexpr std::string_view kHttp11 = "http/1.1";

// The protocol names of an ALPN extension body (a 2-byte length, then 1-byte-length names).
std::vector<std::string_view> AlpnNames(const unsigned char* p, std::size_t n) {
  // The names are views into the hello and must not be kept past the callback.
  std::vector<std::string_view> out;
  if (n < 2) return out;
  std::size_t total = (std::size_t(p[0]) << 8) | p[1];
  // The walk ends at the stated or the real length, whichever is smaller. The bytes 00 03 02 68 32
  // give total 3 and end 5, and so the one name "h2".
  std::size_t i = 2, end = std::min(n, 2 + total);
  while (i < end) {
    std::size_t len = p[i++];
    // A name cut short ends the walk; the names before it are kept.
    if (i + len > end) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
  return out;
}

// The host name of a server-name extension body.
std::string ServerName(const unsigned char* p, std::size_t n) {
  if (n < 2) return {};
  std::size_t total = (std::size_t(p[0]) << 8) | p[1];
  std::size_t i = 2, end = std::min(n, 2 + total);
  // Each entry starts with a type byte and a 2-byte length, so three bytes must be left to read
  // one. For 00 04 00 00 01 41, end is 6, the type 0, the length 1 and the result "a".
  while (i + 3 <= end) {
    unsigned type = p[i];
    std::size_t len = (std::size_t(p[i + 1]) << 8) | p[i + 2];
    i += 3;
    if (i + len > end) break;
    if (type == 0) {
      std::string name(reinterpret_cast<const char*>(p + i), len);
      // Host names do not depend on case, so a selector needs to compare lower case only.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return name;
    }
    i += len;
  }
  return {};
}

int OnClientHello(SSL* ssl, int* alert, void* arg) {
  auto* impl = static_cast<TlsServerContext::Impl*>(arg);
  TlsHello hello;
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  // An absent extension leaves serverName empty, and the selector still gets to choose.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) == 1) hello.serverName = ServerName(p, n);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) == 1) {
    for (auto name : AlpnNames(p, n))
      if (name == kAcmeTlsAlpn) hello.acmeTlsAlpn = true;
  }
  std::shared_ptr<const TlsIdentity> id;
  // An exception must not unwind through OpenSSL's C code. A selector that throws counts as one
  // that found no certificate.
  try {
    if (impl->options.select) id = impl->options.select(hello);
  } catch (...) {
    id = nullptr;
  }
  if (!id) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const auto& ii = id->impl();
  // Sets the certificate on this session alone, not on the shared context. The final 1 replaces
  // any pair already set. OpenSSL takes its own references, so id may go at the end of this
  // function.
  if (SSL_use_cert_and_key(ssl, ii.leaf, ii.key, ii.chain, 1) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// A validator offering "acme-tls/1" gets it; anyone else gets "http/1.1" when offered, and no
// protocol (plain HTTP/1.1 by default) when not.
int OnAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  // Points into the client's list, which OpenSSL allows for the result, so nothing is copied.
  std::string_view pick;
  std::size_t i = 0;
  // Here the list comes without the 2-byte total that AlpnNames reads.
  while (i < inlen) {
    std::size_t len = in[i++];
    if (i + len > inlen) break;
    std::string_view name(reinterpret_cast<const char*>(in + i), len);
    if (name == kAcmeTlsAlpn) {
      // This protocol wins wherever it stands in the list, so the search can end; after "http/1.1"
      // it goes on, in case this one follows.
      pick = name;
      break;
    }
    if (name == kHttp11) pick = name;
    i += len;
  }
  // Goes on with the handshake without naming a protocol, so a client that offers only "h2" is not
  // cut off here.
  if (pick.empty()) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(pick.data());
  *outlen = static_cast<unsigned char>(pick.size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

base::Result<std::shared_ptr<TlsServerContext>> NewTlsServerContext(TlsOptions options) {
  ERR_clear_error();
  auto impl = std::make_unique<TlsServerContext::Impl>();
  impl->options = std::move(options);
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl->ctx) return base::Failf("tls: new context: {}", TakeOpenSslErrors());
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  // A client that closes the connection without a TLS close message is reported as an ordinary end
  // of stream, not as an error; renegotiation in TLS 1.2 is refused.
  SSL_CTX_set_options(impl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(impl->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The raw pointer stays good after the move below, which hands over the object without
  // relocating it. The context itself gets no certificate, so this callback must supply one for
  // each session.
  SSL_CTX_set_client_hello_cb(impl->ctx, OnClientHello, impl.get());
  SSL_CTX_set_alpn_select_cb(impl->ctx, OnAlpn, nullptr);
  return std::make_shared<TlsServerContext>(std::move(impl));
}

}  // namespace detail
}  // namespace corvd::http
