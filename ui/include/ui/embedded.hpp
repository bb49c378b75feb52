#pragma once
// The built web dashboard (ui/build), compiled into the program. Paths are relative to build/,
// for example "index.html", "settings.html", "_app/version.json".
#include "base/embedded_fs.hpp"

namespace corvd::embedded {

const corvd::base::EmbeddedFS& ui_build();

}  // namespace corvd::embedded
