#pragma once
// Talking to the running daemon from a short-lived command: plain JSON requests, without
// credentials, to the port the running daemon wrote into its port file (8765 when there is
// none), so a daemon started on another port (--port 0) is found. "localhost" is resolved by
// the HTTP client, which tries every address it resolves to, so a daemon on 127.0.0.1 is
// reached also where ::1 comes first. Inside an exec session, whose network has no way to the
// daemon's port, every request goes through the session's door.
#include <chrono>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "http/response.hpp"

namespace corvd::cmd {

inline constexpr int kDefaultDaemonPort = 8765;

// The running daemon's port: the port file in the data folder when it holds a port; inside an
// exec session the port the daemon had when the session started; else 8765.
int DaemonPort();
// The port the port file holds; nullopt without one (no daemon has run, or it wrote none).
std::optional<int> DaemonPortFromFile();
// "http://localhost:<DaemonPort()>".
std::string DaemonBaseURL();
// Inside an exec session, the path of its door to the daemon; "" elsewhere.
std::string SessionDoor();
// o, set to reach the daemon through the session's door inside an exec session.
http::ClientOptions DaemonClientOptions(http::ClientOptions o = {});

// The text every command prints when the daemon gives no reply.
inline constexpr const char* kDaemonNotRunning = "Corvendal is not running. Start it with: corvd serve";

struct DaemonClient {
  // Total time for one request, body included.
  std::chrono::milliseconds timeout{5000};
  // "http://host:port" of the daemon; empty for DaemonBaseURL(), looked up at each request.
  std::string base;

  // GET path (e.g. "/api/rulesets"). An error means no reply arrived (refused, timed out, ...);
  // any HTTP status is a reply.
  base::Result<http::Response> Get(const std::string& path) const;
  // POST path with a JSON body ("Content-Type: application/json").
  base::Result<http::Response> PostJSON(const std::string& path, const std::string& body) const;
  // PUT and DELETE in the same way (the terminal UI edits through them).
  base::Result<http::Response> PutJSON(const std::string& path, const std::string& body) const;
  base::Result<http::Response> Delete(const std::string& path) const;

  // Any method; body empty for none.
  base::Result<http::Response> Send(const std::string& method, const std::string& path, const std::string& body) const;
  // The same, ended early when ctx is (the terminal UI stops its requests when it quits).
  base::Result<http::Response> Send(const base::Context& ctx, const std::string& method, const std::string& path,
                                    const std::string& body) const;
};

// True for the statuses 200 and 201 that the commands count as success.
inline bool CreatedOrOK(int status) {
  return status == 200 || status == 201;
}

}  // namespace corvd::cmd
