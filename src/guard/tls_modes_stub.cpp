// Placeholder until the TLS server lands: both modes refuse to start.
#include "guard/tls_modes.hpp"

namespace corvd::guard {

base::Status ServeWithCertificateFiles(const TlsServeRequest&) {
  return base::Fail("tls serving not built in", base::ErrorKind::Unimplemented);
}

base::Status ServeWithAutomaticCertificates(const TlsServeRequest&) {
  return base::Fail("tls serving not built in", base::ErrorKind::Unimplemented);
}

}  // namespace corvd::guard
