#pragma once
// TLS for the server's listeners: certificates chosen per connection from what the client's
// hello names, and the application protocols the server offers ("http/1.1", and "acme-tls/1"
// so that a certificate authority can validate a domain over the TLS port).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::http {

// A certificate chain (leaf first) and its private key, parsed and ready to serve. Immutable,
// so one identity may serve many connections at once while another replaces it.
class TlsIdentity {
 public:
  struct Impl;
  explicit TlsIdentity(std::unique_ptr<Impl> impl);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // The leaf certificate's end of validity.
  std::chrono::system_clock::time_point NotAfter() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses PEM text: the chain (one or more certificates) and a private key matching the leaf.
base::Result<std::shared_ptr<const TlsIdentity>> ParseTlsIdentity(std::string_view chainPem, std::string_view keyPem);
// Reads and parses the two files.
base::Result<std::shared_ptr<const TlsIdentity>> LoadTlsIdentity(const std::string& certFile,
                                                                 const std::string& keyFile);

// What a client's hello asks for, as far as certificate choice goes.
struct TlsHello {
  std::string serverName;    // the SNI host name, lower case; "" when the client sent none
  bool acmeTlsAlpn = false;  // the client offered "acme-tls/1" (a domain validation)
};

// Picks the identity for one connection; nullptr refuses the handshake.
using TlsCertificateSelector = std::function<std::shared_ptr<const TlsIdentity>(const TlsHello&)>;

struct TlsOptions {
  TlsCertificateSelector select;
};

// The same identity for every connection (a bring-your-own certificate).
TlsCertificateSelector FixedCertificate(std::shared_ptr<const TlsIdentity> identity);

}  // namespace corvd::http
