#pragma once
// The built-in client descriptors compiled into the program ("descriptors/<file>.yaml").
#include "base/embedded_fs.hpp"

namespace corvd::embedded {
const corvd::base::EmbeddedFS& discovery_descriptors();
}

namespace corvd::discovery {
inline const base::EmbeddedFS& BuiltInDescriptors() {
  return embedded::discovery_descriptors();
}
}  // namespace corvd::discovery
