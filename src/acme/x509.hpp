#pragma once
// The certificate requests and the domain-validation certificate of the protocol.
#include <string>

#include "acme/keys.hpp"
#include "base/error.hpp"

namespace corvd::acme {

// DER of a request for a certificate naming domain (subject CN and one DNS name), signed by key.
base::Result<std::string> MakeCsr(const EcKey& key, const std::string& domain);

// PEM of the self-signed certificate a validator expects over "acme-tls/1": the domain as its
// one DNS name and the critical acmeIdentifier extension holding SHA-256(keyAuthorization).
base::Result<std::string> MakeTlsAlpnCertificate(const EcKey& key, const std::string& domain,
                                                 const std::string& keyAuthorization);

}  // namespace corvd::acme
