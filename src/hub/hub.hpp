#pragma once
// The activity hub: relays the daemon's live activity feed to every connected WebSocket client.
// Producers put encoded JSON messages into one queue; a single loop hands each message (encoded
// once, shared) to every client's queue without waiting for any client, and raises a desktop
// notification for every message that reports a refused call. A client too slow to take a
// message misses it alone and is told so with a "missed_events" notice. The hub keeps nothing.
#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "hub/send_queue.hpp"
#include "notify/notifier.hpp"

namespace corvd::hub {

inline constexpr std::size_t kQueueCapacity = 256;

// A connection a client's messages travel on (a WebSocket; a fake in tests). The write task
// alone writes, the request task alone reads; either may close it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Status WriteText(std::string_view msg) = 0;
  // Blocks until one message arrives (and is ignored); an error once the connection has ended.
  virtual base::Status ReadMessage() = 0;
  // A close frame with an empty payload, then the end of the connection.
  virtual void CloseGracefully() = 0;
  virtual void Close() = 0;
};

class Hub;

struct Client {
  Client(std::weak_ptr<Hub> h, std::unique_ptr<Conn> c, std::size_t sendCapacity = kQueueCapacity)
      : hub(std::move(h)), conn(std::move(c)), send(sendCapacity) {}
  // Weak: the hub holds its registered clients, and must not be kept alive by them.
  std::weak_ptr<Hub> hub;
  std::unique_ptr<Conn> conn;
  SendQueue send;
};

class Hub {
 public:
  explicit Hub(std::shared_ptr<notify::Notifier> notifier, std::size_t broadcastCapacity = kQueueCapacity);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The loop, until ctx ends; then it returns at once, leaving the clients as they are.
  void Run(const base::Context& ctx);

  // Offers a message without waiting; false when the queue is full (the message is dropped).
  bool TryBroadcast(std::string msg);
  // Waits while the queue is full (the audit forwarder); false once the loop has ended.
  bool BroadcastWait(std::string msg);

  // Hands a client to the loop and waits until it is taken; false when the loop has ended.
  bool Register(std::shared_ptr<Client> client);
  // Hands a departing client to the loop and waits until it is taken. After the loop has
  // ended the client's queue is closed here, so its write task ends too.
  void Unregister(std::shared_ptr<Client> client);

  // Clients registered now (kept by the loop for observers).
  std::size_t ClientCount() const;

 private:
  struct Handover {
    std::shared_ptr<Client> client;
    bool taken = false;
  };
  void deliver(const std::deque<Message>& msgs);
  void notifyIfDenied(const std::string& msg);
  bool handOver(std::deque<std::shared_ptr<Handover>>& queue, std::shared_ptr<Client> client);

  std::shared_ptr<notify::Notifier> notifier_;
  const std::size_t broadcastCapacity_;

  mutable std::mutex mu_;
  std::condition_variable loopCv_;   // work for the loop
  std::condition_variable spaceCv_;  // room in the broadcast queue, a hand-over taken, the end
  std::deque<Message> broadcast_;
  std::deque<std::shared_ptr<Handover>> register_;
  std::deque<std::shared_ptr<Handover>> unregister_;
  bool stopped_ = false;
  std::size_t clientCount_ = 0;

  std::set<std::shared_ptr<Client>> clients_;  // the loop's own
};

// Sends the client's queue to its connection; ends after a failed write (closing the
// connection) or once the queue is closed (sending what is left, then a close frame). A slow
// connection holds up its own writer only.
void WritePump(const std::shared_ptr<Client>& client);
// Reads and discards until the connection fails, then unregisters the client and closes it.
void ReadPump(const std::shared_ptr<Client>& client);

// The envelope {"data":<data>,"type":<type>} that the gateway and the REST handlers put into
// the hub: compact, members in name order, HTML-sensitive characters escaped, no trailing
// line feed. It cannot fail: the house writer writes what has no JSON form (NaN) as null.
std::string encodeHubMsg(std::string_view type, const boost::json::value& data);

}  // namespace corvd::hub
