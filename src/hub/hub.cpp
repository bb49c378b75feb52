#include "hub/hub.hpp"

#include <boost/json.hpp>
#include <thread>

#include "base/json.hpp"

namespace corvd::hub {

Hub::Hub(std::shared_ptr<notify::Notifier> notifier, std::size_t broadcastCapacity)
    : notifier_(std::move(notifier)), broadcastCapacity_(broadcastCapacity) {}

void Hub::Run(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    stopped_ = true;
    loopCv_.notify_all();
    spaceCv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    loopCv_.wait(lk, [&] { return stopped_ || !broadcast_.empty() || !register_.empty() || !unregister_.empty(); });
    if (stopped_) {
      // No client is closed; the hub only lets go of them, so their connections end with their
      // own tasks (the server's shutdown waits for those). Hand-overs not taken go too: a
      // client kept here would keep its connection open until the shutdown's deadline.
      clients_.clear();
      register_.clear();
      unregister_.clear();
      return;
    }
    if (!register_.empty()) {
      auto h = std::move(register_.front());
      register_.pop_front();
      clients_.insert(h->client);
      clientCount_ = clients_.size();
      h->taken = true;
      spaceCv_.notify_all();
      continue;
    }
    if (!unregister_.empty()) {
      auto h = std::move(unregister_.front());
      unregister_.pop_front();
      // A client not in the set (never taken, or gone already) keeps its queue as it is.
      if (clients_.erase(h->client) > 0) h->client->send.Close();
      clientCount_ = clients_.size();
      h->taken = true;
      spaceCv_.notify_all();
      continue;
    }
    // Everything waiting goes in one pass: the work per client is then one lock and at most one
    // wake-up however many messages arrived, so the loop catches up as producers speed up.
    std::deque<Message> batch;
    batch.swap(broadcast_);
    spaceCv_.notify_all();
    lk.unlock();
    deliver(batch);
    for (const auto& msg : batch) notifyIfDenied(*msg);
    lk.lock();
  }
}

void Hub::deliver(const std::deque<Message>& msgs) {
  // The loop never waits for a client: what a full queue cannot take is missed by that client
  // alone, which its queue counts and later reports.
  for (const auto& c : clients_) c->send.TryPushAll(msgs);
}

void Hub::notifyIfDenied(const std::string& msg) {
  // Only an audit entry whose decision is "DENY" raises the notice; an envelope carries its
  // decision inside "data". The texts must be strings (or null) for the message to count.
  if (msg.find("DENY") == std::string::npos && msg.find("\\u") == std::string::npos) return;
  auto parsed = base::json::Parse(msg, {.maxBytes = msg.size(), .maxDepth = 64});
  if (!parsed || !parsed->is_object()) return;
  const auto& o = parsed->get_object();
  std::string fields[4];
  const char* keys[4] = {"server_id", "tool_name", "decision", "deny_reason"};
  for (int i = 0; i < 4; ++i) {
    auto* m = o.if_contains(keys[i]);
    if (!m || m->is_null()) continue;
    if (!m->is_string()) return;
    fields[i] = std::string(m->get_string());
  }
  if (fields[2] != "DENY" || !notifier_) return;
  // On a task of its own, so a slow notification service never holds up the loop. Detached on
  // purpose: it holds its own copies and a shared reference to the notifier, nothing of the
  // hub, and ends once the notification has been handed over.
  std::thread([n = notifier_, server = std::move(fields[0]), tool = std::move(fields[1]),
               reason = std::move(fields[3])] {
    n->SendDenyNotification(server, tool, reason);
  }).detach();
}

bool Hub::TryBroadcast(std::string msg) {
  auto shared = std::make_shared<const std::string>(std::move(msg));
  {
    std::lock_guard lk(mu_);
    if (broadcast_.size() >= broadcastCapacity_) return false;
    broadcast_.push_back(std::move(shared));
  }
  loopCv_.notify_one();
  return true;
}

bool Hub::BroadcastWait(std::string msg) {
  auto shared = std::make_shared<const std::string>(std::move(msg));
  {
    std::unique_lock lk(mu_);
    spaceCv_.wait(lk, [&] { return stopped_ || broadcast_.size() < broadcastCapacity_; });
    if (stopped_) return false;
    broadcast_.push_back(std::move(shared));
  }
  loopCv_.notify_one();
  return true;
}

bool Hub::handOver(std::deque<std::shared_ptr<Handover>>& queue, std::shared_ptr<Client> client) {
  auto h = std::make_shared<Handover>();
  h->client = std::move(client);
  std::unique_lock lk(mu_);
  if (stopped_) return false;
  queue.push_back(h);
  loopCv_.notify_one();
  spaceCv_.wait(lk, [&] { return h->taken || stopped_; });
  if (!h->taken) std::erase(queue, h);  // the loop ended first: leave nothing of the client behind
  return h->taken;
}

bool Hub::Register(std::shared_ptr<Client> client) {
  return handOver(register_, std::move(client));
}

void Hub::Unregister(std::shared_ptr<Client> client) {
  auto c = client;
  // With the loop gone nobody else will close the queue.
  if (!handOver(unregister_, std::move(client))) c->send.Close();
}

std::size_t Hub::ClientCount() const {
  std::lock_guard lk(mu_);
  return clientCount_;
}

void WritePump(const std::shared_ptr<Client>& client) {
  while (auto msg = client->send.Pop()) {
    if (!client->conn->WriteText(*msg)) {
      client->conn->Close();
      return;
    }
  }
  // The queue was closed (the client left) and what it held has been sent.
  client->conn->CloseGracefully();
}

void ReadPump(const std::shared_ptr<Client>& client) {
  while (client->conn->ReadMessage()) {
  }
  if (auto h = client->hub.lock())
    h->Unregister(client);
  else
    client->send.Close();
  client->conn->Close();
}

std::string encodeHubMsg(std::string_view type, const boost::json::value& data) {
  // Members in name order: "data" before "type".
  boost::json::object o;
  o["data"] = data;
  o["type"] = type;
  return base::json::Marshal(o);
}

}  // namespace corvd::hub
