#pragma once
// Files compiled into corvendal: the page folder as brotli streams, and the tray artwork.
#include "base/embedded_fs.hpp"

namespace corvd::embedded {

const corvd::base::EmbeddedFS& desktop_assets();
const corvd::base::EmbeddedFS& desktop_icons();

}  // namespace corvd::embedded
