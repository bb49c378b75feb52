#pragma once
// The HTTP front: one HTTP server serving the handler on a TCP listener and, when it can be
// opened, on a Unix-domain socket and the door socket beside it; the bound port is published in
// a port file. Stopping closes
// both listeners, waits for requests in progress until the deadline, then removes the socket
// and port files, so nothing announces the program once it no longer serves.
#include <functional>
#include <memory>
#include <string>

#include "base/lifecycle.hpp"
#include "http/server.hpp"

namespace corvd::cmd {

class HttpFront : public base::Component {
 public:
  struct Options {
    std::string bindAddr;   // host:port (port 0 picks one)
    int requestedPort = 0;  // named when another program holds the port
    http::ServerOptions server;
    std::string portFile;  // "" writes none
    // The socket's path, asked for once the port is published; absent or "" serves TCP only.
    std::function<std::string()> socketPath;
    // Beside the socket, the door socket (socketpath::DoorSocket) is served under this listener
    // name; "" opens none.
    std::string doorListener;
    // Called at Start for the handler to serve.
    std::function<http::Handler()> handler;
    // Once the TCP port is bound, before it is published; then once the port file is written.
    std::function<void(const http::ListenInfo&)> onBound;
    std::function<void(const http::ListenInfo&)> onPublished;
    // Once the socket serves.
    std::function<void(const std::string& path)> onSocket;
    // When the TCP listener fails for good: the daemon serves nothing more. A socket that fails
    // is logged and leaves TCP serving.
    std::function<void(const base::Error& err)> onServeError;
  };

  HttpFront(base::Lifecycle& lifecycle, Options options) : Component(lifecycle), options_(std::move(options)) {}
  // Fails when the TCP port cannot be bound; a socket that cannot be opened leaves TCP only.
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline deadline) override;

  // The bound port (0 before Start).
  int Port() const { return listening_.port; }

 private:
  Options options_;
  std::unique_ptr<http::Server> server_;
  http::ListenInfo listening_;
  std::string socketPath_;
  bool socketOpen_ = false;
  std::string doorPath_;
  bool portPublished_ = false;
};

}  // namespace corvd::cmd
