// The diagnosis of a standard-input/output server: start it, send one initialize request and
// judge its first output line (or its silence, or what it wrote on standard error).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "probe/diagnosis.hpp"

namespace corvd::probe {
namespace {

constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
constexpr std::size_t kNonJSONPreview = 120;
// Once its input is closed: how long the program has to end by itself, then how long to end
// when asked (SIGTERM) before it is killed.
constexpr std::chrono::milliseconds kEndWait{500};
constexpr std::chrono::seconds kEndGrace{3};

// What the reader of the first output line delivers: a line, a read error, or the end.
struct FirstLine {
  std::mutex mu;
  std::condition_variable cv;
  bool delivered = false;
  std::optional<std::string> line;
  std::optional<base::Error> error;
};

// A line cut to its first 120 bytes (on a character boundary) and "…".
std::string Preview(const std::string& line) {
  if (line.size() <= kNonJSONPreview) return line;
  std::size_t cut = kNonJSONPreview;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "…";
}

std::pair<std::string, std::string> SplitEnv(const std::string& entry) {
  auto eq = entry.find('=');
  if (eq == std::string::npos) return {entry, ""};
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

}  // namespace

std::optional<DiagnosisResult> MissingRuntime(const std::string& command) {
  auto path = base::LookPath(command);
  if (path) return std::nullopt;
  return DiagnosisResult{
      "runtime_missing",
      "Command " + base::Quote(command) +
          " not found in PATH. Install the required runtime (e.g. Node.js for npx, Python+uv for uvx, Go for any "
          "go-based server).",
      path.error().Message(),
      {}};
}

DiagnosisResult DiagnoseStdio(const base::Context& ctx, const std::string& command,
                              const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  if (auto missing = MissingRuntime(command)) return *missing;
  auto path = base::LookPath(command);
  if (!path) return {"runtime_missing", "Command not found. Install the required runtime.", path.error().Message(), {}};
  base::ProcessOptions opts;
  opts.argv = {*path};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  for (const auto& e : extraEnv) opts.env.push_back(SplitEnv(e));
  opts.stdinMode = base::Stdio::Pipe;
  opts.stdoutMode = base::Stdio::Pipe;
  opts.stderrMode = base::Stdio::Pipe;
  auto started = base::Process::Start(opts);
  if (!started) {
    const std::string& msg = started.error().Message();
    if (base::Contains(msg, "executable file not found") || base::Contains(msg, "no such file"))
      return {"runtime_missing", "Command not found. Install the required runtime.", msg, {}};
    return {"unknown", "Failed to start process.", msg, {}};
  }
  std::shared_ptr<base::Process> proc = std::move(*started);

  // Standard error, collected in memory until the program ends.
  auto errMu = std::make_shared<std::mutex>();
  auto errText = std::make_shared<std::string>();
  std::thread errReader([proc, errMu, errText] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(proc->StderrFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(*errMu);
      if (errText->size() < (1u << 20)) errText->append(buf, static_cast<std::size_t>(n));
    }
  });
  std::thread writer([proc] { (void)proc->WriteStdin(ProbeRequest()); });
  auto first = std::make_shared<FirstLine>();
  std::thread reader([proc, first] {
    base::LineReader lines(proc->StdoutFd(), kMaxLine);
    auto r = lines.ReadLine();
    std::lock_guard lk(first->mu);
    if (!r)
      first->error = r.error();
    else if (*r)
      first->line = std::move(**r);
    first->delivered = true;
    first->cv.notify_all();
  });

  // Wake the wait below when the context ends.
  auto wake = ctx.OnDone([first] {
    std::lock_guard lk(first->mu);
    first->cv.notify_all();
  });
  std::optional<std::string> line;
  std::optional<base::Error> readErr;
  bool timedOut = false;
  {
    std::unique_lock lk(first->mu);
    first->cv.wait(lk, [&] { return first->delivered || ctx.Done(); });
    if (first->delivered) {
      line = first->line;
      readErr = first->error;
    } else {
      timedOut = true;
    }
  }
  wake.Release();

  // Whatever happened, the program goes now; its standard error is then complete. It is asked
  // to end before it is killed: a package runner stopped mid-download leaves its cache whole.
  (void)proc->CloseWithTimeout(kEndWait, kEndGrace);
  writer.join();
  reader.join();
  errReader.join();
  std::string stderrText;
  {
    std::lock_guard lk(*errMu);
    stderrText = *errText;
  }

  if (timedOut) {
    return {"timeout",
            "Server did not respond within the timeout. It may be hanging or waiting for required credentials.",
            ctx.Err() ? ctx.Err()->Message() : "context deadline exceeded",
            {}};
  }
  if (readErr || !line || line->empty()) return classifyStderr(stderrText, readErr);
  auto doc = base::json::Parse(*line);
  if (!doc || !doc->is_object()) {
    return classifyStderr(stderrText, base::Error("non-JSON stdout: " + Preview(*line)));
  }
  if (const auto* e = doc->get_object().if_contains("error")) {
    return classifyStderr(stderrText, base::Error("initialize error: " + base::json::Marshal(*e)));
  }
  return {"healthy", "Connected successfully.", "", {}};
}

}  // namespace corvd::probe
