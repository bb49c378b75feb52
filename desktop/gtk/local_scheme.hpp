#pragma once
// Serves the asset table at corvendal://localhost/.
#include <webkit2/webkit2.h>

namespace corvd::desktop::gtk {

void RegisterLocalScheme(WebKitWebContext* context);

}  // namespace corvd::desktop::gtk
