// WebSocket fan-out: messages put into the hub and delivered to 50 connected clients over
// loopback, through the real activity route.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "hub/routes.hpp"

using namespace corvd;
namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

// Stands in for the notifier the hub is built with. Its three overrides do nothing, so no
// notification work is added to the fan-out being timed.
class NoNotifier : public notify::Notifier {
 public:
  void SendApprovalNotification(const notify::ApprovalNotice&, int) override {}
  void SendDenyNotification(std::string_view, std::string_view, std::string_view) override {}
  void SendNewProjectNotification(std::string_view) override {}
};

// A round broadcasts 100 messages and then spins until the reader threads have counted 100 x 50 =
// 5000 more deliveries. The timed span therefore runs to the arrival of the last message at the
// last client, not just to its queueing in the hub.
void FanOut50(benchmark::State& state) {
  constexpr int kClients = 50;
  constexpr int kPerRound = 100;  // below a client's queue of 256, so nobody is dropped
  auto hub = std::make_shared<hub::Hub>(std::make_shared<NoNotifier>());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([hub, c = ctx] { hub->Run(c); });
  http::Router router;
  router.Get("/api/ws/activity", [hub](http::ResponseWriter& w, http::Request& r) { hub::ServeActivityWS(hub, w, r); });
  http::Server server(router.AsHandler());
  // Port 0 lets the kernel pick a free port; info->port is what the clients connect to.
  auto info = server.ListenTCP("127.0.0.1", 0);
  if (!info) {
    state.SkipWithError("listen failed");
    return;
  }

  // Nobody runs this context: connects, handshakes and reads are all blocking calls on their own
  // threads.
  net::io_context io;
  std::vector<std::unique_ptr<beast::websocket::stream<net::ip::tcp::socket>>> clients;
  std::atomic<int64_t> delivered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    auto ws = std::make_unique<beast::websocket::stream<net::ip::tcp::socket>>(io);
    ws->next_layer().connect({net::ip::make_address("127.0.0.1"), info->port});
    ws->handshake("127.0.0.1", "/api/ws/activity");
    // The thread keeps a raw pointer to the stream. Moving the unique_ptr into clients, or growing
    // that vector, leaves the stream where it is, but the thread must be joined before clients is
    // destroyed.
    readers.emplace_back([w = ws.get(), &delivered] {
      beast::flat_buffer buf;
      beast::error_code ec;
      for (;;) {
        w->read(buf, ec);
        if (ec) return;
        // read() appends to the buffer, so without this it would grow with each message.
        buf.consume(buf.size());
        delivered.fetch_add(1, std::memory_order_relaxed);
      }
    });
    clients.push_back(std::move(ws));
  }
  while (hub->ClientCount() != kClients) std::this_thread::yield();

  const std::string msg =
      R"({"type":"audit","id":"0f8fad5b-d9cb-469f-a165-70867728950e","server_id":"github","tool_name":"create_issue",)"
      R"("arguments":"{\"title\":\"x\"}","decision":"ALLOW","deny_reason":"","access_mode":"full-access",)"
      R"("session_id":"s","agent_pwd":"/home/u/p","org_subdomain":""})";
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPerRound; ++i) hub->BroadcastWait(msg);
    // The target is cumulative because delivered is not reset between rounds: 5000 after the
    // first, 10000 after the second.
    expected += int64_t{kPerRound} * kClients;
    while (delivered.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  // Items are deliveries to clients, so one broadcast counts as 50.
  state.SetItemsProcessed(expected);
  state.counters["clients_left"] = static_cast<double>(hub->ClientCount());

  (void)server.Shutdown(std::chrono::seconds(2));
  // Cancel comes before the join, since the hub thread ends when Run returns.
  cancel();
  loop.join();
  for (auto& t : readers) t.join();
}
BENCHMARK(FanOut50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
