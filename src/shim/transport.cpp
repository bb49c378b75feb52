/*
 * Picks how the shim reaches the daemon, reads the routing configuration it answers with, writes
 * request headers and turns failures into JSON-RPC error lines. Configuration failures fall back
 * to defaults with one logged line, and lookups of paths and tokens answer with an empty string.
 * An exchange error goes through jsonRPCErrorLine, which takes its text from friendlyShimError. A
 * note from damagedStoreNote can be passed along to say why the daemon is not running. The
 * functions keep no state between calls, and the environment comes in through EnvFn.
 */
#include "shim/transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "db/store_check.hpp"
#include "db/store_log.hpp"
#include "db/store_mark.hpp"

namespace corvd::shim {

namespace json = boost::json;

namespace {

// Follows links and accepts any kind of file, so a true answer does not prove that something
// listens there.
bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

EnvFn ProcessEnv() {
  // The value is copied at once because a later change of the environment may invalidate the
  // pointer getenv returns.
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

Transport DetectTransport(std::string_view gatewayURL, const EnvFn& env,
                          const std::function<std::string()>& daemonSocketPath) {
  // A path that is set but names nothing is no error: the search goes on to the daemon's own path,
  // then to TCP.
  if (std::string p = env("CORVD_SOCKET_PATH"); Exists(p)) return {"unix", "http://corvd", p};
  // The callback may be empty, and it is called only when the environment's path did not match.
  if (daemonSocketPath) {
    if (std::string p = daemonSocketPath(); Exists(p)) return {"unix", "http://corvd", p};
  }
  return {"tcp", std::string(gatewayURL), ""};
}

// The checks run in order of the exchange: transport error, status, then body. Each failure
// returns before routingMode is cleared, so a 404 yields "standard", while a 200 with the body {}
// yields an empty mode.
ShimConfig ShimConfigFrom(const base::Error* err, int status, std::string_view body,
                          const std::function<void(std::string_view)>& errLine) {
  ShimConfig cfg;
  if (err) {
    errLine("shim: config fetch error (defaulting to standard): " + err->Message());
    return cfg;
  }
  if (status != 200) {
    errLine(fmt::format("shim: config fetch returned {} (defaulting to standard)", status));
    return cfg;
  }
  auto parsed = base::json::Parse(body);
  if (!parsed || !parsed->is_object()) {
    errLine("shim: config fetch decode error (defaulting to standard): " +
            (parsed ? std::string("json: cannot unmarshal into the shim configuration") : parsed.error().Message()));
    return cfg;
  }
  // Members are taken as they are; an absent one is empty.
  cfg.routingMode.clear();
  const auto& o = parsed->get_object();
  if (const auto* m = o.if_contains("routing_mode"); m && m->is_string())
    cfg.routingMode = std::string(m->get_string());
  if (const auto* w = o.if_contains("worker_url"); w && w->is_string()) cfg.workerURL = std::string(w->get_string());
  return cfg;
}

// Token and exec session are left out when empty, but the working directory and session lines are
// written even then. The blank line that ends a header block is not added here, so the caller can
// append more headers.
void AppendAgentHeaders(std::string& out, const ShimHeaders& h, bool message) {
  if (!h.token.empty()) out.append("Authorization: Bearer ").append(h.token).append("\r\n");
  if (message) out.append("Content-Type: application/json\r\n");
  if (!h.execSessionId.empty()) out.append("X-CORVD-Exec-Session: ").append(h.execSessionId).append("\r\n");
  out.append("X-CORVD-PWD: ").append(h.pwd).append("\r\n");
  out.append("X-CORVD-Session: ").append(h.sessionId).append("\r\n");
}

base::Status forwardToWorker(std::string_view, std::string_view, std::string_view) {
  return base::Fail("Audited MCP routing requires the full corvd binary, not corvd-shim");
}

std::string friendlyShimError(const base::Error& err, std::string_view gateway, std::string_view storeNote) {
  // Matching is by substring and the first hit wins. Only the refused case uses storeNote, since
  // it alone suggests that no daemon is running; text that matches nothing is passed on behind a
  // prefix.
  const std::string& text = err.Message();
  if (base::Contains(text, "connection refused")) {
    if (!storeNote.empty())
      return "corvd: gateway not running on " + std::string(gateway) + ": " + std::string(storeNote);
    return "corvd: gateway not running on " + std::string(gateway) +
           "\n       Start it: corvd service start\n       Or run:   corvd serve";
  }
  if (base::Contains(text, "no such host") || base::Contains(text, "network is unreachable"))
    return "Corvendal gateway is unreachable (network error). Check that corvd serve is running.";
  if (base::Contains(text, "i/o timeout") || base::Contains(text, "context deadline exceeded"))
    return "Corvendal gateway timed out. It may be overloaded or not running.";
  if (base::Contains(text, "connection reset"))
    return "Corvendal gateway closed the connection unexpectedly. Try restarting: corvd serve";
  return "Corvendal: " + text;
}

std::string jsonRPCErrorLine(std::string_view line, const base::Error& err, std::string_view gateway,
                             std::string_view storeNote) {
  // The id stays null when the line is an object without one. Otherwise it is copied with its JSON
  // type, so 7 stays a number and "7" a string, as a client needs to match the reply to its
  // request.
  json::value id = nullptr;
  if (auto parsed = base::json::Parse(line); parsed && parsed->is_object()) {
    if (const auto* v = parsed->get_object().if_contains("id")) id = *v;
  } else if (auto recovered = base::json::RecoverTopLevelMember(line, "id")) {
    id = std::move(*recovered);  // a line that cannot be read still gets its reply matched
  }
  json::object e;
  e["code"] = -32603;
  e["message"] = friendlyShimError(err, gateway, storeNote);
  json::object resp;
  resp["jsonrpc"] = "2.0";
  resp["id"] = std::move(id);
  resp["error"] = std::move(e);
  return base::json::MarshalLine(resp);
}

std::string envWithFallback(const EnvFn& env, const std::string& name, const std::string& legacy,
                            const std::function<void(std::string_view)>& errLine) {
  // A variable set to an empty value counts as unset, and the warning appears only when the legacy
  // name really supplies the value.
  if (std::string v = env(name); !v.empty()) return v;
  std::string v = env(legacy);
  if (!v.empty()) errLine("corvd shim: DEPRECATION: " + legacy + " is deprecated; use " + name + " instead");
  return v;
}

std::string storePath(const EnvFn& env) {
  // HOME as the caller's env reports it goes first; base::HomeDir is asked only when that is
  // empty.
  std::string home = env("HOME");
  if (home.empty()) {
    auto h = base::HomeDir();
    if (!h) return {};
    home = *h;
  }
  return home + "/.corvd/corvd.db";
}

std::string damagedStoreNote(const std::string& path, int64_t newestSchema) {
  if (path.empty()) return {};
  // What the daemon's start would refuse, found the way it finds it, and named the same way.
  if (auto refused = db::ReadRefusedMark(path))
    return "its " + db::RefusedStoreMessage(path, *refused).substr(4) + ", so it stops at every start.\n" +
           db::MarkedStoreWayOut(path);
  // The first four characters of the message are dropped so that "its " can take their place. Here
  // and in the other such returns the message must have at least four characters, or substr
  // throws.
  if (auto writable = db::CheckStoreWritable(path); !writable)
    return "its " + writable.error().Message().substr(4) + "\n       Then run:   corvd serve";
  // A log that is not the store's is kept apart by the start, which then reads the file alone.
  if (!db::CheckStoreLog(path).belongs) return {};
  // The schema question comes before the damage check, so a store that is merely too new gets its
  // own message and no advice to move it aside.
  if (newestSchema > 0)
    if (auto newer = db::CheckStoreNotNewer(path, newestSchema); !newer)
      return "its " + newer.error().Message().substr(4);
  auto check = db::CheckStoreAsStartWould(path);
  if (check) return {};
  // An error that StoreDamage does not describe as damage gives no note, so the advice to move the
  // store away appears only with a named damage.
  const std::string damage = db::StoreDamage(check.error());
  if (damage.empty()) return {};
  return "its store " + path + " cannot be read (" + damage +
         "), so it stops at every start (the file is left as it is).\n"
         "       To start afresh with an empty store, move it aside (keep the copy to recover from):\n"
         "         " +
         db::MoveStoreAsideCommand(path) +
         "\n"
         "       Then run:   corvd serve";
}

std::string teamConfigPath(const EnvFn& env) {
  std::string home = env("HOME");
  if (home.empty()) {
    auto h = base::HomeDir();
    if (!h) return {};
    home = *h;
  }
  return home + "/.corvd/team.json";
}

// A missing file, bad JSON and a token that is not a string all give the same empty result; a
// caller cannot tell them apart.
std::string readTeamToken(const std::string& path) {
  if (path.empty()) return {};
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto parsed = base::json::Parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  const auto* t = parsed->get_object().if_contains("token");
  return t && t->is_string() ? std::string(t->get_string()) : std::string();
}

}  // namespace corvd::shim
