#pragma once
// Context: cancellation, deadline and request-scoped values, passed to every blocking wait.
// Cancelling a context cancels every context derived from it. A deadline cancels the
// context (with DeadlineExceeded) when it passes, so callbacks registered with OnDone run then.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace corvd::base {

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// Unregisters an OnDone callback when destroyed (or when Release is called).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept { *this = std::move(o); }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Release(); }
  void Release();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no values.
  static Context Background();

  bool Done() const;
  // False for a context that can never end (Background and what only adds values to it).
  bool CanEnd() const { return state_ != nullptr; }
  // Canceled or DeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without one; zero when passed).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Blocks until done or until d has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

  // Runs fn once when the context is done; at once (on this thread) if it already is.
  // fn must not block; it may run on the cancelling thread or the deadline timer.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  Context WithValue(const void* key, std::any value) const;
  // The value stored under key by this context or an ancestor, if its type is T.
  template <typename T>
  const T* Value(const void* key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend struct ContextAccess;
  const std::any* FindValue(const void* key) const;
  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// Cancels the context it came with; safe to call many times and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// Sleeps for d unless the context ends first; returns the context's error in that case.
Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace corvd::base
