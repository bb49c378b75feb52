/*
 * Builds two signed X.509 objects with OpenSSL: the request sent for a real certificate, and the
 * short-lived self-signed one that answers a TLS challenge. Both name the domain as CN and through
 * DnsNameExtension, sign last because the signature covers the fields set before it, and use an
 * empty output string as the one sign of failure.
 */
#include "acme/x509.hpp"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "acme/key_impl.hpp"
#include "base/encoding.hpp"

namespace corvd::acme {

namespace {

X509_EXTENSION* DnsNameExtension(const std::string& domain) {
  std::string value = "DNS:" + domain;
  // OpenSSL parses this text as a comma-separated list, so domain must hold no comma. The caller
  // owns the returned extension, which is null on failure.
  return X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str());
}

}  // namespace

base::Result<std::string> MakeCsr(const EcKey& key, const std::string& domain) {
  X509_REQ* req = X509_REQ_new();
  // The field holds the version less one: 0 means version 1.
  X509_REQ_set_version(req, 0);
  // This points into the request, so entries are added in place and it is not freed separately.
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1,
                             0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (X509_EXTENSION* san = DnsNameExtension(domain)) sk_X509_EXTENSION_push(exts, san);
  X509_REQ_add_extensions(req, exts);
  // The request holds its own encoding of the extensions by now; this frees the stack and the
  // extension pushed onto it.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_set_pubkey(req, key.impl().pkey);
  std::string out;
  if (X509_REQ_sign(req, key.impl().pkey, EVP_sha256()) > 0) {
    // A null pointer makes i2d allocate the buffer, which is why OPENSSL_free follows.
    unsigned char* der = nullptr;
    int n = i2d_X509_REQ(req, &der);
    if (n > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  }
  X509_REQ_free(req);
  if (out.empty()) return base::Failf("acme: make certificate request: {}", OpenSslErrors());
  return out;
}

base::Result<std::string> MakeTlsAlpnCertificate(const EcKey& key, const std::string& domain,
                                                 const std::string& keyAuthorization) {
  X509* cert = X509_new();
  // 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Keeps the serial's DER form within 16 bytes: a first byte of 0xff would need a zero byte
  // before it to stay positive, while 0x7f does not.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour back tolerates a validator whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key.impl().pkey);
  if (X509_EXTENSION* san = DnsNameExtension(domain)) {
    // X509_add_ext stores a copy, so the original is still freed here.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  // id-pe-acmeIdentifier: its value is the DER OCTET STRING of the digest.
  auto digest = base::Sha256(keyAuthorization);
  // For the 32-byte digest this gives 34 bytes: 0x04, 0x20, then the digest. One length byte is
  // enough because the size is below 128.
  std::string inner(2 + digest.size(), '\0');
  inner[0] = 0x04;
  inner[1] = static_cast<char>(digest.size());
  std::copy(digest.begin(), digest.end(), inner.begin() + 2);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  if (ext) X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(oid);
  std::string out;
  if (ext && X509_sign(cert, key.impl().pkey, EVP_sha256()) > 0) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own memory, so it is copied before BIO_free.
    out.assign(data, static_cast<std::size_t>(n));
    BIO_free(b);
  }
  X509_free(cert);
  if (out.empty()) return base::Failf("acme: make validation certificate: {}", OpenSslErrors());
  return out;
}

}  // namespace corvd::acme
