#pragma once
// The OpenSSL key behind EcKey (internal to the package).
#include <openssl/evp.h>

#include "acme/keys.hpp"
#include "base/openssl_errors.hpp"

namespace corvd::acme {

struct EcKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

// The text of OpenSSL's error queue (emptied).
inline std::string OpenSslErrors() {
  return base::TakeOpenSslErrors("unknown crypto error");
}

}  // namespace corvd::acme
