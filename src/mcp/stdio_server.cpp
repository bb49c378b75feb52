#include "mcp/stdio_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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

class CallQueue {
 public:
  explicit CallQueue(std::size_t capacity) : capacity_(capacity) {}

  bool Push(Request r) {
    std::lock_guard lk(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(r));
    cv_.notify_one();
    return true;
  }
  std::optional<Request> Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Request r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  // Workers finish what is queued, then stop.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool closed_ = false;
};

}  // namespace

base::Status ServeStdio(const base::Context& ctx, Server& server, const StdioServerOptions& options) {
  auto [runCtx, cancelRun] = base::WithCancel(ctx);
  auto session = std::make_shared<StdioSession>(options.sessionId, options.outFd, cancelRun);
  if (auto st = server.RegisterSession(runCtx, session); !st) return st;
  base::Context sessionCtx = WithSession(runCtx, session);

  CallQueue queue(options.queueSize);
  std::vector<std::jthread> workers;
  std::size_t nworkers = options.workers == 0 ? 1 : options.workers;
  workers.reserve(nworkers);
  for (std::size_t i = 0; i < nworkers; ++i) {
    workers.emplace_back([&] {
      while (auto req = queue.Pop()) {
        if (auto reply = server.HandleMessage(sessionCtx, Message(std::move(*req)))) session->Write(*reply);
      }
    });
  }

  LineReader reader(options.inFd, options.maxLineBytes);
  base::Status result = base::Ok();
  std::string line;
  for (bool running = true; running;) {
    switch (reader.Next(runCtx, line)) {
      case LineReader::Outcome::Line:
        break;
      case LineReader::Outcome::TooLong:
        session->Write(MakeError({}, kInvalidRequest,
                                 fmt::format("Invalid Request: message exceeds the limit of {} bytes", options.maxLineBytes)));
        continue;
      case LineReader::Outcome::End:
      case LineReader::Outcome::Canceled:
        running = false;
        continue;
      case LineReader::Outcome::Failed:
        result = base::Fail(fmt::format("mcp stdio: read: {}", reader.ErrorText()));
        running = false;
        continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto decoded = DecodeMessage(line, server.Limits());
    if (!decoded) {
      session->Write(decoded.error());
      continue;
    }
    if (auto* req = std::get_if<Request>(&*decoded); req && req->method == kMethodToolsCall) {
      RequestId id = req->id;
      if (!queue.Push(std::move(*req))) {
        session->Write(MakeError(id, kInternalError, "server busy: too many tool calls waiting"));
      }
      continue;
    }
    if (auto reply = server.HandleMessage(sessionCtx, *decoded)) session->Write(*reply);
  }

  queue.Close();
  workers.clear();  // joins: the calls already taken are answered
  server.UnregisterSession(runCtx, session->SessionId());
  cancelRun();
  return result;
}

}  // namespace corvd::mcp
