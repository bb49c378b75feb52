#pragma once
// The server side of TLS (internal to the package): one OpenSSL context per TLS listener.
#include <memory>

#include "base/error.hpp"
#include "base/openssl_errors.hpp"
#include "http/tls.hpp"

struct ssl_st;

namespace corvd::http::detail {

class TlsServerContext {
 public:
  struct Impl;
  explicit TlsServerContext(std::unique_ptr<Impl> impl);
  ~TlsServerContext();
  // A fresh server-side session over the socket fd; nullptr when OpenSSL cannot make one.
  ssl_st* NewSession(int fd) const;

 private:
  std::unique_ptr<Impl> impl_;
};

base::Result<std::shared_ptr<TlsServerContext>> NewTlsServerContext(TlsOptions options);

// The text of OpenSSL's error queue (emptied), for messages.
inline std::string TakeOpenSslErrors() {
  return base::TakeOpenSslErrors("unknown TLS error");
}

}  // namespace corvd::http::detail
