// corvendal: the desktop shell. Shows a splash window, attaches to (or starts) the corvd daemon,
// shows its dashboard in the main window, and keeps a tray icon with the daemon's health.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/process.hpp"
#include "desktop/app.hpp"
#include "desktop/assets.hpp"
#include "desktop/gtk/window_layer.hpp"
#include "desktop/login_item.hpp"
#include "desktop/sidecar.hpp"

namespace corvd::desktop::gtk {
namespace {

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The compiled-in context (configuration, permissions, pages) is checked on a thread with an 8 MiB
// stack before anything is shown.
bool BuildContext() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 << 20);
  static bool ok = false;
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        ok = AssetTable::Builtin().Get("/splashscreen.html").has_value();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) Fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return ok;
}

// The log-in item is put back at every start if it was removed or switched off.
void EnsureLoginItem() {
  auto path = LoginItemPath();
  if (!path) return;
  auto enabled = LoginItemEnabled(*path);
  if (!enabled || *enabled) return;
  if (auto exe = base::ExecutablePath()) (void)EnableLoginItem(*path, *exe);
}

int Run(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) Fatal("error while running Corvendal: cannot open the display");
  if (!BuildContext()) Fatal("The generated application context failed during its creation");

  static WindowLayer layer;
  auto app = std::make_shared<App>(layer, BuiltinUpdateSettings());
  if (auto st = layer.Create(app); !st) Fatal("Failed to setup app: " + st.error().Message());
  EnsureLoginItem();
  // Runs until the process ends; never waited for.
  static std::jthread startup([app] { StartSidecar(app); });

  // A session's end (or an interrupt) destroys the main window, which stops an owned daemon.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          layer.DestroyMainAndQuit();
          return G_SOURCE_REMOVE;
        },
        nullptr);

  gtk_main();
  layer.RemoveTray();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads (watchdogs, watchers) are not joined: the process ends here, leaving any daemon child
  // that the main window's destruction did not stop.
  std::_Exit(layer.ExitCode());
}

}  // namespace
}  // namespace corvd::desktop::gtk

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return corvd::desktop::gtk::Run(argc, argv);
}
