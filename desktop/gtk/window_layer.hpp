#pragma once
// The window layer: a GtkWindow with a WebKitWebView per window of the configuration, the page
// interface (window.corvendal over a script message handler with reply), the navigation guard, and
// the tray. Implements Shell; every call is handed to the GTK main loop.
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/app_config.hpp"
#include "desktop/shell.hpp"

namespace corvd::desktop::gtk {

class Tray;

class WindowLayer : public Shell {
 public:
  WindowLayer();
  ~WindowLayer() override;

  // Creates the windows of the configuration (splash shown, main hidden) and the tray. On the UI
  // thread, before the setup hook; fails with the text for "Failed to setup app: ".
  base::Status Create(const AppHandle& app);
  // The exit code requested by Exit, once gtk_main has returned.
  int ExitCode() const { return exitCode_; }
  // Destroys the main window (its listener stops an owned daemon), then ends the main loop.
  void DestroyMainAndQuit();
  // Takes the tray down and removes its picture folder (before the process ends).
  void RemoveTray();

  void Navigate(std::string_view label, std::string url) override;
  void Show(std::string_view label) override;
  void Close(std::string_view label) override;
  void Resize(std::string_view label, int width, int height) override;
  void Eval(std::string_view label, std::string script) override;
  void SetTrayStatus(HealthStatus status) override;
  void SetDaemonPort(uint16_t port) override;
  void Exit(int code) override;

  struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loading = true;
    std::vector<std::string> pending;  // scripts waiting for the current load to finish
  };

 private:
  Window* Find(std::string_view label);
  Window& MakeWindow(const WindowSpec& spec);
  void ShowNow(std::string_view label);
  void OnMessage(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  bool AllowNavigation(const Window& w, const std::string& uri) const;

  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer);
  static void OnDestroy(GtkWidget*, gpointer);

  AppHandle app_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<Tray> tray_;
  std::string token_;
  uint16_t daemonPort_ = 0;
  int exitCode_ = 0;
};

}  // namespace corvd::desktop::gtk
