#pragma once
// Hands work from any thread to the GTK main loop.
#include <glib.h>

#include <functional>
#include <utility>

namespace corvd::desktop::gtk {

inline void RunOnUi(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace corvd::desktop::gtk
