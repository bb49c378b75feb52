#pragma once
// Components and the lifecycle that starts and stops them.
//
// A program's root (the daemon, the guard, the terminal UI, the desktop program) holds its
// components as members, declared in start order. Each component adds itself to the root's
// Lifecycle when it is constructed, so declaration order is start order, and Stop walks the
// same list backwards: what was started last stops first, and whatever a component uses was
// declared before it and is still running while it stops.
//
// A component starts with the context that ends when the program begins to shut down, and
// stops with the deadline the root gives every stop. It owns its threads: they end when the
// component is stopped (or when that context ends) and Stop joins them.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::base {

class Lifecycle;

class Component {
 public:
  using Deadline = Context::Clock::time_point;

  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;
  virtual ~Component() = default;

  // Brings the component up. A failure ends the start-up: the root reports it and stops what
  // was started. Optional parts log their own failure and return success.
  virtual Status Start(const Context& ctx) = 0;
  // Ends what Start began and joins the component's threads. Called once, also after a failed
  // or partial Start, so it must cope with whatever Start left behind. Waits on others only
  // until the deadline where it can.
  virtual void Stop(Deadline deadline) = 0;

 protected:
  // Adds the component to its root's lifecycle, after every member declared before it.
  explicit Component(Lifecycle& lifecycle);
};

class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Starts the components in the order they were added; stops at the first failure and returns
  // it. Every component whose Start was called (the failed one too) is stopped by Stop.
  Status Start(const Context& ctx);
  // Stops the components whose Start was called, last first. Only the first call does anything.
  void Stop(Component::Deadline deadline);

 private:
  friend class Component;
  void Add(Component* c) { components_.push_back(c); }

  std::vector<Component*> components_;
  std::size_t entered_ = 0;  // how many of components_ had Start called
  bool stopped_ = false;
};

// A component made of two functions, for a root's own small steps: a start step that needs no
// stop, or a stop step whose place in the shutdown is what matters.
class Stage : public Component {
 public:
  using StartFn = std::function<Status(const Context&)>;
  using StopFn = std::function<void(Deadline)>;

  Stage(Lifecycle& lifecycle, StartFn start, StopFn stop = {})
      : Component(lifecycle), start_(std::move(start)), stop_(std::move(stop)) {}
  Status Start(const Context& ctx) override { return start_ ? start_(ctx) : Ok(); }
  void Stop(Deadline deadline) override {
    if (stop_) stop_(deadline);
  }

 private:
  StartFn start_;
  StopFn stop_;
};

// A background task on a thread of its own: fn runs once with a context that ends when the
// start context ends or the component stops; Stop ends that context and joins the thread.
class Task : public Component {
 public:
  using Fn = std::function<void(const Context&)>;

  Task(Lifecycle& lifecycle, Fn fn) : Component(lifecycle), fn_(std::move(fn)) {}
  ~Task() override { Stop({}); }
  Status Start(const Context& ctx) override;
  void Stop(Deadline deadline) override;
  // True once fn has returned.
  bool Finished() const;

 private:
  Fn fn_;
  CancelFunc cancel_;
  std::jthread thread_;
  mutable std::mutex mu_;
  bool finished_ = false;
};

}  // namespace corvd::base
