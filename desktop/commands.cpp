/*
 * Runs the commands that pages send to the shell. DispatchCommand asks AuthorizeCall first, then
 * answers plug-in keys and quick commands on the calling thread, and the retry and update commands
 * from a task. Value and Reject build the two kinds of reply: JSON text on success, plain text on
 * failure.
 */
#include "desktop/commands.hpp"

#include <cstdio>

#include "base/json.hpp"
#include "desktop/app_config.hpp"
#include "desktop/launcher.hpp"
#include "desktop/permissions.hpp"
#include "desktop/sidecar.hpp"
#include "desktop/update/client.hpp"
#include "platform/open_url.hpp"

namespace corvd::desktop {
namespace {

CommandReply Value(std::string json) {
  return {true, std::move(json)};
}
CommandReply Reject(std::string text) {
  return {false, std::move(text)};
}

// The plug-in commands with a handler: the application's name, version and identifier.
std::optional<CommandReply> PluginCommand(std::string_view key) {
  if (key == "plugin:app|name") return Value(base::json::QuoteString(kProductName));
  if (key == "plugin:app|version") return Value(base::json::QuoteString(kAppVersion));
  if (key == "plugin:app|identifier") return Value(base::json::QuoteString(kIdentifier));
  return std::nullopt;
}

}  // namespace

void OpenInBrowser(const AppHandle& app) {
  // Port 0 means that no daemon is shown. Reading it once keeps the test and the address in step.
  if (uint16_t port = app->shownPort; port != 0) {
    (void)platform::OpenURL("http://localhost:" + std::to_string(port) + "/ui/");
    return;
  }
  if (auto program = ResolveSidecar(kSidecarName))
    (void)SpawnDetached(*program, {"serve"});
  else
    std::fprintf(stderr, "%s\n", program.error().Message().c_str());
  (void)platform::OpenURL("http://localhost:8765/ui/");
}

CommandReply InstallUpdate(const AppHandle& app) {
  auto available = update::Check(app->update);
  if (!available) return Reject(available.error().Message());
  // Two levels: the outer result carries an error, the inner one is empty when there is no newer
  // release, which counts as success with null.
  if (!*available) return Value("null");
  auto package = update::Download(app->update, **available);
  if (!package) return Reject(package.error().Message());
  auto path = update::WritePackage(*package);
  if (!path) return Reject(path.error().Message());
  // The desktop's package installer asks the user; the shell ends and leaves its daemon running.
  (void)platform::OpenURL(*path);
  app->shell.Exit(0);
  return Value("null");
}

void DispatchCommand(const AppHandle& app, const CommandCall& call, ReplyFn reply) {
  if (auto refusal = AuthorizeCall(call.key, call.windowLabel, call.pageUri, app->shownPort)) {
    reply(Reject(*refusal));
    return;
  }
  const std::string& key = call.key;
  if (key.starts_with("plugin:")) {
    if (auto r = PluginCommand(key)) {
      reply(*r);
      return;
    }
    // "plugin:event|listen" is answered with "Command listen not found". Without a "|", find gives
    // npos, npos + 1 wraps to 0 and the whole key is named.
    reply(Reject("Command " + key.substr(key.find('|') + 1) + " not found"));
    return;
  }
  if (key == "get_crash_info") {
    reply(Value(CrashInfoJSON(app->state.Crash())));
  } else if (key == "open_in_browser") {
    OpenInBrowser(app);
    reply(Value("null"));
  } else if (key == "retry_sidecar") {
    // app and reply are captured by value, since the task may outlive this call and the references
    // it was given.
    app->tasks.Go([app, reply] {
      RetrySidecar(app);
      reply(Value("null"));
    });
  } else if (key == "install_update") {
    app->tasks.Go([app, reply] { reply(InstallUpdate(app)); });
  } else {
    reply(Reject("Command " + key + " not found"));
  }
}

}  // namespace corvd::desktop
