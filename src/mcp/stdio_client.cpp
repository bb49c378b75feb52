#include "mcp/stdio_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "mcp/line_reader.hpp"

namespace corvd::mcp {

namespace {

constexpr std::size_t kStderrLine = std::size_t{64} * 1024;

// Writes data to a non-blocking fd, waiting for room under ctx.
base::Status WriteWithContext(int fd, std::string_view data, const base::Context& ctx) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN)
      return base::Fail(fmt::format("write to server: {}", base::ErrnoText(errno)), base::ErrorKind::Unavailable);
    if (auto err = ctx.Err()) return std::unexpected(*err);
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  return base::Ok();
}

}  // namespace

StdioClientTransport::StdioClientTransport(StdioClientOptions options) : options_(std::move(options)) {}

StdioClientTransport::~StdioClientTransport() {
  (void)Close();
  if (!stderrReader_.joinable()) return;
  if (stderrReader_.get_id() != std::this_thread::get_id()) {
    stderrReader_.join();
    return;
  }
  // Destroyed on the standard-error reader itself: a thread cannot join itself, so it is let go.
  // The reader still reads its pipe after a line's handler returns, so this is sound only as
  // long as an onStderr handler never destroys the transport (no caller here sets one that
  // does); a transport let go from another thread is joined above.
  stderrReader_.detach();
}

pid_t StdioClientTransport::Pid() const {
  return process_ ? process_->Pid() : -1;
}

base::Status StdioClientTransport::Start(const base::Context&, TransportHandlers handlers) {
  base::ProcessOptions po;
  po.argv.push_back(options_.command);
  po.argv.insert(po.argv.end(), options_.args.begin(), options_.args.end());
  po.env = options_.env;
  po.dir = options_.dir;
  po.stdinMode = base::Stdio::Pipe;
  po.stdoutMode = base::Stdio::Pipe;
  po.stderrMode = base::Stdio::Pipe;
  auto proc = base::Process::Start(po);
  if (!proc) return std::unexpected(proc.error());
  process_ = std::move(*proc);
  // Our end of the input pipe only: a program that stops reading cannot block a send for ever.
  int fl = fcntl(process_->StdinFd(), F_GETFL);
  if (fl >= 0) fcntl(process_->StdinFd(), F_SETFL, fl | O_NONBLOCK);

  handlers_ = std::move(handlers);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  readCtx_ = ctx;
  stopReading_ = cancel;
  stdout_ = std::make_unique<LineReader>(process_->StdoutFd(), options_.maxLineBytes);
  role_ = std::make_unique<ReadRole>([this](const base::Context& c) { return ReadOne(c); }, readCtx_);
  role_->Start();
  stderrReader_ = std::thread([this] { DrainStderr(); });
  return base::Ok();
}

base::Status StdioClientTransport::Send(const base::Context& ctx, const Message& msg) {
  if (!process_ || closing_) return base::Fail("stdio transport: not open", base::ErrorKind::Unavailable);
  std::string line = EncodeMessage(msg);
  line.push_back('\n');
  std::lock_guard lk(writeMu_);
  int fd = process_->StdinFd();
  if (fd < 0) return base::Fail("stdio transport: input closed", base::ErrorKind::Unavailable);
  return WriteWithContext(fd, line, ctx);
}

bool StdioClientTransport::AwaitOnCaller(const base::Context& ctx, const std::function<bool()>& done) {
  if (!role_) return false;
  role_->Await(ctx, done);
  return true;
}

ReadRole::Step StdioClientTransport::ReadOne(const base::Context& ctx) {
  std::string line;
  for (;;) {
    switch (stdout_->Next(ctx, line)) {
      case LineReader::Outcome::Line: {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto m = DecodeMessage(line, {.maxBytes = options_.maxLineBytes});
        if (!m) {
          // Some programs print banners on standard output; skip what is not a message.
          base::log::Debugf("mcp stdio: {}: skipping output that is no message: {}", options_.command,
                            m.error().error.message);
          continue;
        }
        if (handlers_.onMessage) handlers_.onMessage(std::move(*m));
        return ReadRole::Step::Delivered;
      }
      case LineReader::Outcome::TooLong:
        base::log::Warnf("mcp stdio: {}: skipping a message over {} bytes", options_.command, options_.maxLineBytes);
        continue;
      case LineReader::Outcome::Canceled:
        if (!readCtx_.Done()) return ReadRole::Step::Canceled;
        Closed(base::Error("stdio transport closed", base::ErrorKind::Unavailable));
        return ReadRole::Step::Ended;
      case LineReader::Outcome::End: {
        // Report how the program ended when it already has.
        std::string how = "server closed its output";
        if (auto st = process_->WaitFor(std::chrono::milliseconds(200)); st && *st) {
          how = fmt::format("server exited ({})", (*st)->String());
        }
        Closed(base::Error(how, base::ErrorKind::Unavailable));
        return ReadRole::Step::Ended;
      }
      case LineReader::Outcome::Failed:
        Closed(base::Error(fmt::format("read from server: {}", stdout_->ErrorText()), base::ErrorKind::Unavailable));
        return ReadRole::Step::Ended;
    }
  }
}

void StdioClientTransport::DrainStderr() {
  LineReader reader(process_->StderrFd(), kStderrLine);
  std::string line;
  for (;;) {
    auto out = reader.Next(readCtx_, line);
    if (out == LineReader::Outcome::Line) {
      if (options_.onStderr) options_.onStderr(line);
      continue;
    }
    if (out == LineReader::Outcome::TooLong) continue;
    return;
  }
}

void StdioClientTransport::Closed(const base::Error& err) {
  std::call_once(closedOnce_, [&] {
    if (handlers_.onClose) handlers_.onClose(err);
  });
}

base::Status StdioClientTransport::Close() {
  std::lock_guard lk(closeMu_);
  if (closing_.exchange(true) || !process_) return base::Ok();
  {
    // No send may be half way through a line when the input closes.
    std::lock_guard wl(writeMu_);
    process_->CloseStdin();
  }
  auto status = process_->CloseWithTimeout(options_.closeTimeout, options_.termGrace);
  stopReading_();
  // Close may be called from a handler on a reading thread; that thread ends by itself.
  role_->Stop();
  Closed(base::Error("stdio transport closed", base::ErrorKind::Unavailable));
  // From a handler on the standard-error reader itself it cannot be joined here; the child's
  // pipe is closed, so it ends by itself, and the destructor joins it.
  if (stderrReader_.joinable() && stderrReader_.get_id() != std::this_thread::get_id()) stderrReader_.join();
  if (!status) return base::WrapFail("close server", status.error());
  return base::Ok();
}

}  // namespace corvd::mcp
