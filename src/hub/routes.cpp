#include "hub/routes.hpp"

#include <boost/json.hpp>
#include <thread>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "http/reply.hpp"

namespace corvd::hub {
namespace {

class WebSocketConnImpl : public Conn {
 public:
  explicit WebSocketConnImpl(std::unique_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}
  base::Status WriteText(std::string_view msg) override { return ws_->WriteText(msg); }
  base::Status ReadMessage() override {
    auto m = ws_->Read();
    if (!m) return std::unexpected(m.error());
    return {};
  }
  // 1005 sends the close frame without a status code: an empty payload.
  void CloseGracefully() override { (void)ws_->Close(1005); }
  void Close() override { (void)ws_->Close(1005); }

 private:
  std::unique_ptr<http::WebSocket> ws_;
};

}  // namespace

std::unique_ptr<Conn> WebSocketConn(std::unique_ptr<http::WebSocket> ws) {
  return std::make_unique<WebSocketConnImpl>(std::move(ws));
}

bool ActivityOriginAllowed(std::string_view origin) {
  return origin.empty() || origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

void ServeActivityWS(const std::shared_ptr<Hub>& hub, http::ResponseWriter& w, http::Request& r) {
  if (!ActivityOriginAllowed(r.headers.Get("Origin"))) {
    http::WriteError(w, 403, "Forbidden");
    return;
  }
  auto ws = r.AcceptWebSocket(w);  // a bad handshake is answered there
  if (!ws) return;
  auto client = std::make_shared<Client>(hub, WebSocketConn(std::move(*ws)));
  if (!hub || !hub->Register(client)) {
    // The hub has stopped (the daemon is shutting down).
    client->conn->CloseGracefully();
    return;
  }
  // The writer is joined before the request ends: ReadPump's end closes the client's queue (the
  // hub does, or ReadPump itself once the hub has stopped), and the writer ends with its queue.
  std::jthread writer([client] { WritePump(client); });
  ReadPump(client);
}

void HandleDevBroadcast(Hub* hub, http::ResponseWriter& w, http::Request& r) {
  if (!hub) {
    http::WriteError(w, 503, "hub not initialized");
    return;
  }
  // The first JSON value of the body counts; what follows it is ignored.
  auto parsed = base::json::ParseFirst(r.Body(), {.maxBytes = r.Body().size(), .maxDepth = 64});
  if (!parsed) {
    http::WriteError(w, 400, "invalid JSON");
    return;
  }
  const boost::json::value& v = *parsed;
  // Member names match whatever their letter case; a later duplicate wins.
  const boost::json::value* type = nullptr;
  const boost::json::value* data = nullptr;
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      if (base::EqualFold(m.key(), "type")) type = &m.value();
      if (base::EqualFold(m.key(), "data")) data = &m.value();
    }
  }
  if (!type || !type->is_string() || type->get_string().empty()) {
    http::WriteError(w, 400, "invalid JSON");
    return;
  }
  if (!hub->TryBroadcast(encodeHubMsg(type->get_string(), data ? *data : boost::json::value(nullptr)))) {
    http::WriteError(w, 503, "hub broadcast channel full");
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write("{\"ok\":true}\n");
}

}  // namespace corvd::hub
