#include "mcp/stdio_server.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "mcp/line_reader.hpp"

namespace corvd::mcp {

namespace {

// The one client on the other end of the pipes; writes go out whole, one line at a time.
class StdioSession : public ClientSession {
 public:
  StdioSession(std::string id, int outFd, base::CancelFunc onBroken)
      : ClientSession(std::move(id)), outFd_(outFd), onBroken_(std::move(onBroken)) {}

  bool Deliver(const Message& m) override { return Write(m); }

  bool Write(const Message& m) {
    std::string line = EncodeMessage(m);
    line.push_back('\n');
    std::lock_guard lk(mu_);
    if (broken_) return false;
    if (!WriteAll(outFd_, line)) {
      broken_ = true;
      onBroken_();
      return false;
    }
    return true;
  }

 private:
  int outFd_;
  base::CancelFunc onBroken_;
  std::mutex mu_;
  bool broken_ = false;
};

// Leader/follower: of workers+1 threads, one reads the input at a time. The reader that takes
// a tool call hands the reading to an idle thread and serves the call itself, so a call never
// waits for another thread to wake up before it starts. At most `workers` calls run at once;
// further calls wait in a bounded queue for the next thread that finishes.
class Pool {
 public:
  Pool(Server& server, const StdioServerOptions& opts, std::shared_ptr<StdioSession> session, base::Context runCtx,
       base::Context sessionCtx)
      : server_(server),
        opts_(opts),
        workers_(opts.workers == 0 ? 1 : opts.workers),
        session_(std::move(session)),
        runCtx_(std::move(runCtx)),
        sessionCtx_(std::move(sessionCtx)),
        reader_(opts.inFd, opts.maxLineBytes) {}

  base::Status Run() {
    std::vector<std::jthread> threads;
    threads.reserve(workers_);
    for (std::size_t i = 0; i < workers_; ++i) threads.emplace_back([this] { Loop(); });
    Loop();
    threads.clear();  // joins: the calls already taken are answered
    return result_;
  }

 private:
  void Loop() {
    Idle self;
    std::unique_lock lk(mu_);
    for (;;) {
      if (CanServe()) {
        Request req = std::move(queue_.front());
        queue_.pop_front();
        ServeLocked(lk, std::move(req));
        continue;
      }
      if (ended_ && queue_.empty()) return;
      if (leading_ || ended_) {
        // Nothing to do until woken.
        self.woken = false;
        idle_.push_back(&self);
        self.cv.wait(lk, [&] { return self.woken; });
        continue;
      }
      // This thread reads until it takes a call it can serve, or the input ends.
      leading_ = true;
      for (;;) {
        lk.unlock();
        std::optional<Request> call = Lead();
        lk.lock();
        if (!call) {
          ended_ = true;
          leading_ = false;
          WakeAll();
          break;
        }
        if (busy_ < workers_) {
          // An idle thread takes over the reading; it is told after the lock is released,
          // so that it does not wake up only to wait for the lock.
          leading_ = false;
          Idle* next = PopIdle();
          ++busy_;
          lk.unlock();
          if (next) next->cv.notify_one();
          Serve(std::move(*call));
          lk.lock();
          Finished();
          break;
        }
        if (queue_.size() < opts_.queueSize) {
          queue_.push_back(std::move(*call));
          continue;
        }
        lk.unlock();
        session_->Write(MakeError(call->id, kInternalError, "server busy: too many tool calls waiting"));
        lk.lock();
      }
    }
  }

  bool CanServe() const { return !queue_.empty() && busy_ < workers_; }

  // Serves req with the lock released; counts it as running meanwhile.
  void ServeLocked(std::unique_lock<std::mutex>& lk, Request req) {
    ++busy_;
    lk.unlock();
    Serve(std::move(req));
    lk.lock();
    Finished();
  }

  void Finished() {
    --busy_;
    // This thread takes the next queued call itself; the others only need waking to stop.
    if (ended_) WakeAll();
  }

  // Idle threads wait on their own condition, most recently idle last: waking that one finds
  // it still warm, which matters when calls come back to back.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };
  // Takes the most recently idle thread off the stack and marks it woken; the caller
  // notifies it.
  Idle* PopIdle() {
    if (idle_.empty()) return nullptr;
    Idle* t = idle_.back();
    idle_.pop_back();
    t->woken = true;
    return t;
  }
  void WakeOne() {
    if (Idle* t = PopIdle()) t->cv.notify_one();
  }
  void WakeAll() {
    while (!idle_.empty()) WakeOne();
  }

  // Reads and answers messages until a tool call arrives (returned) or the input ends.
  std::optional<Request> Lead() {
    std::string line;
    for (;;) {
      switch (reader_.Next(runCtx_, line)) {
        case LineReader::Outcome::Line:
          break;
        case LineReader::Outcome::TooLong:
          session_->Write(
              MakeError({}, kInvalidRequest,
                        fmt::format("Invalid Request: message exceeds the limit of {} bytes", opts_.maxLineBytes)));
          continue;
        case LineReader::Outcome::End:
        case LineReader::Outcome::Canceled:
          return std::nullopt;
        case LineReader::Outcome::Failed:
          result_ = base::Fail(fmt::format("mcp stdio: read: {}", reader_.ErrorText()));
          return std::nullopt;
      }
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto decoded = DecodeMessage(line, server_.Limits());
      if (!decoded) {
        session_->Write(decoded.error());
        continue;
      }
      if (auto* req = std::get_if<Request>(&*decoded); req && req->method == kMethodToolsCall) return std::move(*req);
      // Everything else is quick and answered in order.
      if (auto reply = server_.HandleMessage(sessionCtx_, *decoded)) session_->Write(*reply);
    }
  }

  void Serve(Request req) {
    if (auto reply = server_.HandleMessage(sessionCtx_, Message(std::move(req)))) session_->Write(*reply);
  }

  Server& server_;
  const StdioServerOptions& opts_;
  const std::size_t workers_;
  std::shared_ptr<StdioSession> session_;
  base::Context runCtx_;
  base::Context sessionCtx_;
  LineReader reader_;  // used by the leading thread only

  std::mutex mu_;
  std::vector<Idle*> idle_;
  std::deque<Request> queue_;
  std::size_t busy_ = 0;
  bool leading_ = false;
  bool ended_ = false;
  base::Status result_ = base::Ok();
};

}  // namespace

base::Status ServeStdio(const base::Context& ctx, Server& server, const StdioServerOptions& options) {
  auto [runCtx, cancelRun] = base::WithCancel(ctx);
  auto session = std::make_shared<StdioSession>(options.sessionId, options.outFd, cancelRun);
  if (auto st = server.RegisterSession(runCtx, session); !st) return st;
  base::Context sessionCtx = WithSession(runCtx, session);

  Pool pool(server, options, session, runCtx, sessionCtx);
  base::Status result = pool.Run();

  server.UnregisterSession(runCtx, session->SessionId());
  cancelRun();
  return result;
}

}  // namespace corvd::mcp
