/*
 * Owns the splash and main windows, their web views and the tray, and links them to the rest of
 * the shell. Page messages arrive in OnMessage, go through DispatchCommand and return as JSON text
 * on the GTK thread. Operations that other threads may call wrap their work in RunOnUi, so the
 * window records and the daemon port need no lock. ShowNow, DestroyMainAndQuit and RemoveTray act
 * directly and must be called on the GTK thread. Create has to come before the other operations.
 */
#include "desktop/gtk/window_layer.hpp"

#include <cstdio>

#include "base/json.hpp"
#include "base/random.hpp"
#include "desktop/commands.hpp"
#include "desktop/gtk/local_scheme.hpp"
#include "desktop/gtk/page_interface.hpp"
#include "desktop/gtk/tray.hpp"
#include "desktop/gtk/ui_thread.hpp"
#include "desktop/permissions.hpp"
#include "platform/open_url.hpp"

namespace corvd::desktop::gtk {
namespace {

constexpr const char* kHandlerName = "corvendal";

// A signal handler gets a single user pointer, and the static handlers need both the layer and the
// window.
struct Binding {
  WindowLayer* layer;
  WindowLayer::Window* window;
};

bool OpensExternally(const std::string& uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// A successful value is JSON already and is pasted in unquoted: null gives
// {"ok":true,"value":null}. An error is plain text and has to be quoted.
std::string ReplyJSON(const CommandReply& r) {
  return r.ok ? "{\"ok\":true,\"value\":" + r.value + "}"
              : "{\"ok\":false,\"error\":" + base::json::QuoteString(r.value) + "}";
}

}  // namespace

WindowLayer::WindowLayer() : token_(base::RandomHex(16)) {}
WindowLayer::~WindowLayer() = default;

// A destroyed window keeps its record with a null window pointer, so it counts as not found, like
// an unknown label.
WindowLayer::Window* WindowLayer::Find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() || !it->second->window ? nullptr : it->second.get();
}

// Needs a label not yet in windows_: emplace would keep the old record and drop the new one, which
// the signal handlers point at.
WindowLayer::Window& WindowLayer::MakeWindow(const WindowSpec& spec) {
  auto w = std::make_unique<Window>();
  w->label = std::string(spec.label);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = PageInterfaceScript(token_);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  // Lives as long as the program: the view's, the window's and the handler's signals all use it, and
  // they end at different moments of a window's destruction.
  auto* binding = new Binding{this, w.get()};
  // The signal detail repeats kHandlerName as a literal, and the page script uses the same name.
  // All three have to change together.
  g_signal_connect(ucm, "script-message-with-reply-received::corvendal", G_CALLBACK(OnScriptMessage), binding);

  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  // The view holds its own reference from here on.
  g_object_unref(ucm);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(OnDecidePolicy), binding);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(OnLoadChanged), binding);

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, std::string(kProductName).c_str());
  gtk_window_set_default_size(w->window, spec.width, spec.height);
  gtk_window_set_resizable(w->window, spec.resizable);
  gtk_window_set_decorated(w->window, spec.decorated);
  // GTK sizes a non-resizable window by what its content requests, not by the default size, so the
  // view has to ask for the size.
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
  if (spec.minWidth > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.minWidth;
    hints.min_height = spec.minHeight;
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(OnDeleteEvent), binding);
  g_signal_connect(w->window, "destroy", G_CALLBACK(OnDestroy), binding);

  std::string first(spec.firstPage);
  if (!first.starts_with("about:")) first = std::string(kLocalOrigin) + "/" + first;
  webkit_web_view_load_uri(w->view, first.c_str());
  // The view is shown even in a hidden window, so that showing the window later is enough to
  // reveal the page.
  gtk_widget_show(GTK_WIDGET(w->view));
  if (spec.visible) gtk_widget_show(GTK_WIDGET(w->window));
  // Moving the unique_ptr leaves the record at its address, so this reference and the binding stay
  // valid.
  auto& ref = *w;
  windows_.emplace(w->label, std::move(w));
  return ref;
}

base::Status WindowLayer::Create(const AppHandle& app) {
  app_ = app;
  // Comes before the windows, whose first pages may load from the local scheme at once.
  RegisterLocalScheme(webkit_web_context_get_default());
  MakeWindow(kSplashWindow);
  MakeWindow(kMainWindow);
  auto tray = Tray::Create({[this] { ShowNow(kMainWindow.label); }, [this] { Exit(0); }});
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  return base::Ok();
}

void WindowLayer::ShowNow(std::string_view label) {
  if (auto* w = Find(label)) {
    gtk_widget_show(GTK_WIDGET(w->window));
    gtk_window_present(w->window);
  }
}

// The splash window stays on local pages, the main window on the daemon's origin at the current
// port. Blank and srcdoc pages are allowed in both.
bool WindowLayer::AllowNavigation(const Window& w, const std::string& uri) const {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (w.label == kSplashWindow.label) return ClassifyPage(uri) == PageOrigin::Local;
  return IsDaemonOrigin(uri, daemonPort_);
}

gboolean WindowLayer::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
  auto* b = static_cast<Binding*>(data);
  // FALSE leaves other decisions, such as those on responses, to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  // A request for a new window fails this test whatever its address, so even a dashboard link that
  // asks for one opens in the desktop's browser.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && b->layer->AllowNavigation(*b->window, uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The window stays where it is; links to the outside open in the desktop's handler.
  webkit_policy_decision_ignore(decision);
  if (OpensExternally(uri)) (void)platform::OpenURL(uri);
  return TRUE;
}

void WindowLayer::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Binding*>(data)->window;
  if (event == WEBKIT_LOAD_STARTED) w->loading = true;
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->loading = false;
  // The scripts are taken out first, so the list is empty for the next load and each one runs
  // once.
  auto pending = std::move(w->pending);
  w->pending.clear();
  for (const auto& script : pending)
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean WindowLayer::OnDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Binding*>(data)->window;
  // Closing the main window just hides it, so the tray can show it again. For another window FALSE
  // lets GTK destroy it, which leads to OnDestroy.
  if (w->label != kMainWindow.label) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

void WindowLayer::OnDestroy(GtkWidget*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  std::string label = b->window->label;
  if (label == kMainWindow.label && b->layer->app_) {
    // Only a daemon this shell started is stopped; an attached one runs on.
    if (b->layer->app_->state.OwnsSidecar()) {
      if (auto child = b->layer->app_->state.TakeChild()) child->Kill();
    }
  }
  // The window is gone; later operations on its label are skipped. The record stays, as the
  // view's handlers still point at it.
  b->window->window = nullptr;
  b->window->view = nullptr;
}

gboolean WindowLayer::OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
  auto* b = static_cast<Binding*>(data);
  b->layer->OnMessage(*b->window, value, reply);
  return TRUE;
}

void WindowLayer::OnMessage(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  CommandCall call;
  call.windowLabel = w.label;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    boost::system::error_code ec;
    auto msg = boost::json::parse(text ? text : "", ec);
    g_free(text);
    if (!ec && msg.is_object()) {
      const auto& o = msg.as_object();
      if (auto* cmd = o.if_contains("cmd"); cmd && cmd->is_string()) call.key = std::string(cmd->as_string());
      auto* tok = o.if_contains("token");
      // A message that does not carry the token comes from a frame that has no page interface.
      if (tok && tok->is_string() && tok->as_string() == token_) {
        // The address comes from the view, not from the message, so a page cannot name its own
        // origin. Without the token it stays empty.
        const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
        call.pageUri = uri ? uri : "";
      }
    }
  }
  // Both references are taken before the dispatch, because a refusal replies within that call. The
  // reply releases them, which balances because DispatchCommand replies exactly once.
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  DispatchCommand(app_, call, [context, reply](CommandReply r) {
    // A reply may come from a task's thread, while the script objects belong to the GTK thread.
    RunOnUi([context, reply, r = std::move(r)] {
      JSCValue* answer = jsc_value_new_string(context, ReplyJSON(r).c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

void WindowLayer::Navigate(std::string_view label, std::string url) {
  // The label is copied because the work may run after the caller's string is gone. The other
  // queued operations do the same.
  RunOnUi([this, label = std::string(label), url = std::move(url)] {
    if (auto* w = Find(label)) webkit_web_view_load_uri(w->view, url.c_str());
  });
}

void WindowLayer::Show(std::string_view label) {
  RunOnUi([this, label = std::string(label)] { ShowNow(label); });
}

void WindowLayer::Close(std::string_view label) {
  RunOnUi([this, label = std::string(label)] {
    if (auto* w = Find(label)) gtk_widget_destroy(GTK_WIDGET(w->window));
  });
}

void WindowLayer::Resize(std::string_view label, int width, int height) {
  RunOnUi([this, label = std::string(label), width, height] {
    if (auto* w = Find(label)) {
      // The size request is what resizes a fixed-size window; gtk_window_resize alone would not.
      gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
      gtk_window_resize(w->window, width, height);
    }
  });
}

void WindowLayer::Eval(std::string_view label, std::string script) {
  RunOnUi([this, label = std::string(label), script = std::move(script)] {
    auto* w = Find(label);
    if (!w) return;
    // A page still loading would replace what the script writes: run it once the load has finished.
    if (w->loading) {
      w->pending.push_back(script);
      return;
    }
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void WindowLayer::SetTrayStatus(HealthStatus status) {
  RunOnUi([this, status] {
    if (tray_) tray_->SetStatus(status);
  });
}

// Set this before navigating the main window to the daemon: AllowNavigation compares against the
// stored port, and work queued from one thread runs in order.
void WindowLayer::SetDaemonPort(uint16_t port) {
  RunOnUi([this, port] { daemonPort_ = port; });
}

// Ends the main loop without destroying the main window, so OnDestroy does not run and an owned
// daemon is not stopped. Run reads the code once gtk_main has returned.
void WindowLayer::Exit(int code) {
  RunOnUi([this, code] {
    exitCode_ = code;
    gtk_main_quit();
  });
}

void WindowLayer::DestroyMainAndQuit() {
  // Destroying the window runs OnDestroy before the loop is told to quit, so an owned daemon is
  // stopped first.
  if (auto* w = Find(kMainWindow.label)) gtk_widget_destroy(GTK_WIDGET(w->window));
  gtk_main_quit();
}

}  // namespace corvd::desktop::gtk

namespace corvd::desktop::gtk {

// Run ends with _Exit, which skips destructors. Resetting the tray here is what makes its
// destructor delete the icon folder.
void WindowLayer::RemoveTray() {
  tray_.reset();
}

}  // namespace corvd::desktop::gtk
