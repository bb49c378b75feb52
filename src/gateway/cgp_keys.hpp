#pragma once
// The gateway's identity key lives in the identity package; the daemon and the REST routes
// still name it through the gateway, which hands the key to upstream connections.
#include "identity/cgp_keys.hpp"

namespace corvd::gateway {

using identity::CGPKeyStore;
using identity::NewCGPKeyStore;

}  // namespace corvd::gateway
