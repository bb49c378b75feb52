/*
 * Keeps the state of a client session behind one mutex and ties its lifetime to a cancellable
 * context, which End or the destructor cancels. The in-process session adds a bounded queue with
 * its own lock: Deliver appends, Next and TryNext take from the front, and the end of the session
 * wakes blocked readers. The remaining functions attach the session, reply notifier and request
 * info to a context and read them back by key address.
 */
#include "mcp/session.hpp"

namespace corvd::mcp {

ClientSession::ClientSession(std::string id) : id_(std::move(id)) {
  // Rooted in the background context, so the session outlives the request that opened it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ClientSession::~ClientSession() {
  cancel_();
}

bool ClientSession::Initialized() const {
  std::lock_guard lk(mu_);
  return initialized_;
}

std::string ClientSession::ProtocolVersion() const {
  std::lock_guard lk(mu_);
  return protocolVersion_;
}

Implementation ClientSession::ClientInfo() const {
  std::lock_guard lk(mu_);
  return clientInfo_;
}

boost::json::object ClientSession::ClientCapabilities() const {
  std::lock_guard lk(mu_);
  return capabilities_;
}

void ClientSession::RecordInitialize(std::string protocolVersion, Implementation client,
                                     boost::json::object capabilities) {
  std::lock_guard lk(mu_);
  protocolVersion_ = std::move(protocolVersion);
  clientInfo_ = std::move(client);
  capabilities_ = std::move(capabilities);
}

void ClientSession::RecordInitialized() {
  std::lock_guard lk(mu_);
  initialized_ = true;
}

// A key already tracked is overwritten, and CancelCall then reaches just the newer call.
void ClientSession::TrackCall(const std::string& key, base::CancelFunc cancel) {
  std::lock_guard lk(mu_);
  calls_[key] = std::move(cancel);
}

void ClientSession::UntrackCall(const std::string& key) {
  std::lock_guard lk(mu_);
  calls_.erase(key);
}

bool ClientSession::CancelCall(const std::string& key) {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = calls_.find(key);
    if (it == calls_.end()) return false;
    cancel = it->second;
  }
  // Called on a copy with mu_ released, because mu_ is not recursive and a cancel callback that
  // reached UntrackCall would deadlock.
  cancel();
  return true;
}

void ClientSession::End() {
  cancel_();
}

InProcessSession::InProcessSession(std::string id, std::size_t queueSize)
    : ClientSession(std::move(id)), capacity_(queueSize), sig_(NewSignal()) {
  // Wake readers when the session ends so that Next returns.
  endReg_ = Context().OnDone([sig = sig_] { sig->Notify(); });
}

bool InProcessSession::Deliver(const Message& m) {
  {
    std::lock_guard lk(sig_->mu);
    // With a capacity of 2 and two messages waiting, a third is refused until a reader takes one;
    // nothing queued is dropped.
    if (Ended() || queue_.size() >= capacity_) return false;
    queue_.push_back(m);
  }
  sig_->cv.notify_one();
  return true;
}

std::optional<Message> InProcessSession::Next(const base::Context& ctx) {
  // Declared before the lock, since Notify takes the same mutex; on return the lock is released
  // first, then the registration.
  auto reg = ctx.OnDone([sig = sig_] { sig->Notify(); });
  std::unique_lock lk(sig_->mu);
  sig_->cv.wait(lk, [&] { return !queue_.empty() || ctx.Done() || Ended(); });
  // The queue decides, not the reason for waking, so messages left when the session ends are still
  // handed out.
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<Message> InProcessSession::TryNext() {
  std::lock_guard lk(sig_->mu);
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::size_t InProcessSession::Queued() const {
  std::lock_guard lk(sig_->mu);
  return queue_.size();
}

namespace {
// Addresses of these serve as the context keys (not const, so they are never merged).
char kSessionKey;
char kNotifierKey;
char kRequestKey;
}  // namespace

base::Context WithSession(const base::Context& ctx, std::shared_ptr<ClientSession> session) {
  return ctx.WithValue(&kSessionKey, std::move(session));
}

std::shared_ptr<ClientSession> SessionFromContext(const base::Context& ctx) {
  // Value is asked for the exact stored type, the shared_ptr itself.
  const auto* s = ctx.Value<std::shared_ptr<ClientSession>>(&kSessionKey);
  return s ? *s : nullptr;
}

base::Context WithReplyNotifier(const base::Context& ctx, ReplyNotifier notifier) {
  return ctx.WithValue(&kNotifierKey, std::move(notifier));
}

const ReplyNotifier* ReplyNotifierFromContext(const base::Context& ctx) {
  return ctx.Value<ReplyNotifier>(&kNotifierKey);
}

base::Context WithRequestInfo(const base::Context& ctx, RequestInfo info) {
  return ctx.WithValue(&kRequestKey, std::move(info));
}

const RequestInfo* RequestFromContext(const base::Context& ctx) {
  return ctx.Value<RequestInfo>(&kRequestKey);
}

}  // namespace corvd::mcp
