/*
 * Copies of a context share one mutex-guarded state; cancelling it sets a flag, wakes waiters and
 * runs callbacks. A derived context registers a callback with its parent, so cancellation travels
 * down the tree one callback at a time. Deadlines go to a single timer thread that holds weak
 * references and so keeps no context alive. Values live apart from this state, in an immutable
 * linked list that descendants share.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvd::base {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ErrorKind reason = ErrorKind::Canceled;
  std::optional<Context::Clock::time_point> deadline;
  // Starts at 1 because DoneRegistration uses id 0 for "nothing registered".
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Keeps the parent's registration alive so the parent can cancel us.
  DoneRegistration parentReg;

  // The first call wins and fixes the reason; later ones return early. Callbacks run after the
  // lock is released because a child's callback locks this same mutex to read the reason, and
  // would otherwise deadlock.
  void Cancel(ErrorKind why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      reason = why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

struct ValueNode {
  const void* key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

namespace {

// One thread cancels contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive statics
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<CancelState> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(s));
      if (!started_) {
        started_ = true;
        // Detached on purpose: the timer is never destroyed and its loop never ends; it holds
        // only weak references to the contexts it cancels, so it owns nothing to release.
        std::thread([this] { Run(); }).detach();
      }
    }
    // The new deadline may be sooner than the one the thread is sleeping towards, so it must look
    // again.
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      // Released while cancelling, since a callback may derive a context with a deadline and so
      // call Add, which takes mu_.
      lk.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrorKind::DeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // An entry stays until its deadline even if its context is cancelled early; by then the weak
  // pointer is empty or Cancel returns at once.
  std::multimap<Context::Clock::time_point, std::weak_ptr<CancelState>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

using detail::CancelState;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// Does not wait for a running callback: once Cancel has swapped the map out, the erase finds
// nothing and the callback still runs.
void DoneRegistration::Release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  return Context();
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  if (!state_->done) return std::nullopt;
  if (state_->reason == ErrorKind::DeadlineExceeded)
    return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return Error("context canceled", ErrorKind::Canceled);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left) : std::chrono::nanoseconds(0);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    // Never cancelled: block forever, as a background context would.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  std::unique_lock lk(state_->mu);
  // Checked under the same lock that guards the insertion below, so a cancellation cannot fall
  // between the two and leave fn never run.
  if (state_->done) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return DoneRegistration(state_, id);
}

Context Context::WithValue(const void* key, std::any value) const {
  Context c = *this;
  c.values_ = std::make_shared<const detail::ValueNode>(detail::ValueNode{key, std::move(value), values_});
  return c;
}

// Searches from the newest node, so a value set again under the same key hides the older one. Keys
// are compared by address.
const std::any* Context::FindValue(const void* key) const {
  for (auto n = values_.get(); n; n = n->next.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

struct ContextAccess {
  static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                               std::optional<Context::Clock::time_point> deadline) {
    auto s = std::make_shared<CancelState>();
    std::optional<Context::Clock::time_point> parentDeadline = parent.Deadline();
    // The earlier deadline wins: a parent due in 2 s and a request for 5 s give 2 s. Without a
    // request the parent's is inherited.
    if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
    s->deadline = deadline;
    Context c;
    c.state_ = s;
    c.values_ = parent.values_;
    if (parent.state_) {
      // Both pointers are weak because the parent stores the callback: a strong child pointer
      // would keep the child alive, and a strong parent pointer would form a cycle.
      std::weak_ptr<CancelState> weak = s;
      std::weak_ptr<CancelState> weakParent = parent.state_;
      auto reg = parent.OnDone([weak, weakParent] {
        auto child = weak.lock();
        if (!child) return;
        ErrorKind why = ErrorKind::Canceled;
        if (auto p = weakParent.lock()) {
          std::lock_guard lk(p->mu);
          why = p->reason;
        }
        child->Cancel(why);
      });
      // Locked only after OnDone returns, as a parent already done runs the callback at once and
      // that locks s->mu.
      std::lock_guard lk(s->mu);
      s->parentReg = std::move(reg);
    }
    if (deadline) {
      if (Context::Clock::now() >= *deadline)
        s->Cancel(ErrorKind::DeadlineExceeded);
      else
        detail::DeadlineTimer::Get().Add(*deadline, s);
    }
    return {c, CancelFunc(s)};
  }
};

void CancelFunc::operator()() const {
  if (!state_) return;
  state_->Cancel(ErrorKind::Canceled);
  // Drop the link to the parent so a long-lived parent does not collect dead children.
  DoneRegistration reg;
  {
    std::lock_guard lk(state_->mu);
    // Moved into a variable that outlives the guard, so its destructor takes the parent's lock
    // without holding this one.
    reg = std::move(state_->parentReg);
  }
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextAccess::Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return ContextAccess::Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return ContextAccess::Derive(parent, Context::Clock::now() + timeout);
}

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  // WaitFor gives true only once the context is done, and done is never reset, so Err holds a
  // value here.
  if (ctx.WaitFor(d)) return std::unexpected(*ctx.Err());
  return {};
}

}  // namespace corvd::base
