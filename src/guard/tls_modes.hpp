#pragma once
// The two TLS serving modes of the guard. The guard command builds the router and everything
// behind it, prints its banner, then hands serving over to one of these functions on a
// thread of its own. Each blocks while it serves.
//
// Contract for both:
// - Serve `handler` on host:port with TLS (ALPN "http/1.1", and "acme-tls/1" where the
//   automatic mode answers challenges), read time-out 15 s, idle time-out 60 s, no write
//   time-out (event streams stay open).
// - A failure to start or to keep serving (a missing certificate file, a port taken, ...)
//   returns that error at once, before `stop` ends; the caller prints it as the TLS server
//   error and exits.
// - When `stop` ends, shut down gracefully within `shutdownTimeout` and return: Ok, or the
//   graceful shutdown's error (the caller logs it as a shutdown error, because `stop` is done).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "guard/serving.hpp"
#include "http/request.hpp"

namespace corvd::guard {

struct TlsServeRequest {
  // What to serve: the guard's router (it outlives the call). Handlers read the peer from
  // Request::peer, so it must be filled as the plain server fills it.
  http::Handler handler;
  // Where to listen: "" or "0.0.0.0" means every interface. The automatic mode listens on
  // 443 and takes port 80 for its challenge server and HTTPS redirect; `port` is for the
  // certificate-file mode.
  std::string host;
  uint16_t port = 0;
  // Certificate-file mode: PEM files.
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  // Automatic mode: the one DNS name certificates are requested for, and the cache folder
  // (already created with mode 0700) for the account key and certificates.
  std::string domain;
  std::filesystem::path certsDir;
  // Ends serving (SIGINT/SIGTERM after the guard engine has shut down).
  base::Context stop = base::Context::Background();
  std::chrono::milliseconds shutdownTimeout{10000};
  // Connection caps, the trusted proxies' allowance and the budget of requests being read.
  ServingLimits limits;
};

// Serves with the certificate and key from files.
base::Status ServeWithCertificateFiles(const TlsServeRequest& req);
// Serves with certificates obtained and renewed automatically for req.domain.
base::Status ServeWithAutomaticCertificates(const TlsServeRequest& req);

}  // namespace corvd::guard
