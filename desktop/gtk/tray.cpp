#include "desktop/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "desktop/embedded_assets.hpp"
#include "platform/paths.hpp"

namespace corvd::desktop::gtk {
namespace {

struct Picture {
  const char* file;  // in the embedded artwork
  const char* name;  // icon name set on the indicator
};
// Indexed by HealthStatus.
constexpr Picture kPictures[] = {
    {"tray-healthy.png", "corvendal-healthy"},
    {"tray-unreachable.png", "corvendal-unreachable"},
    {"tray-unhealthy.png", "corvendal-unhealthy"},
};

AppIndicator* Indicator(void* p) {
  return static_cast<AppIndicator*>(p);
}

}  // namespace

base::Result<std::unique_ptr<Tray>> Tray::Create(Handlers handlers) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->handlers_ = std::move(handlers);
  // A private folder (mkdtemp makes it 0700) in the runtime folder, else in the temporary one.
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  for (std::string base : {std::string(runtime ? runtime : ""), platform::TempDir()}) {
    if (base.empty()) continue;
    dir = base + "/corvendal-icons-XXXXXX";
    if (::mkdtemp(dir.data())) break;
    dir.clear();
  }
  if (dir.empty()) return base::Failf("tray: icon folder: {}", std::strerror(errno));
  tray->iconDir_ = dir;
  for (const auto& pic : kPictures) {
    auto data = embedded::desktop_icons().Read(pic.file);
    if (!data) return base::Failf("tray: missing picture {}", pic.file);
    if (auto st = base::WriteFileAtomic(dir + "/" + pic.name + ".png", *data, 0600); !st)
      return base::WrapFail("tray: write picture", st.error());
  }

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Open Corvendal");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  auto activate = +[](GtkMenuItem*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); };
  g_signal_connect(open, "activate", G_CALLBACK(activate), &tray->handlers_.open);
  g_signal_connect(quit, "activate", G_CALLBACK(activate), &tray->handlers_.quit);
  gtk_widget_show_all(menu);

  // The indicator opens the session bus in the background and, apart from that, watches for the
  // tray host's name. Should the name be seen before its bus is ready, it never registers (seen on
  // a loaded two-core machine): the bus is opened here first, so the indicator finds it ready.
  // Without a session bus the indicator falls back on its own.
  tray->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

  AppIndicator* ind = app_indicator_new_with_path("corvendal", kPictures[1].name,
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!ind) return base::Fail("tray: cannot create the indicator");
  app_indicator_set_title(ind, "Corvendal");
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(ind, open);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  tray->indicator_ = ind;
  return tray;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(Indicator(indicator_));
  if (bus_) g_object_unref(static_cast<GDBusConnection*>(bus_));
  std::error_code ec;
  if (!iconDir_.empty()) std::filesystem::remove_all(iconDir_, ec);
}

void Tray::SetStatus(HealthStatus status) {
  const auto& pic = kPictures[static_cast<int>(status)];
  app_indicator_set_icon_full(Indicator(indicator_), pic.name, "Corvendal");
}

}  // namespace corvd::desktop::gtk
