#include "audit/engine.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "audit/chain.hpp"
#include "audit/spill.hpp"
#include "base/background_thread.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/queries_audit.hpp"
#include "db/takes_writes.hpp"
#include "db/tx.hpp"

namespace corvd::audit {
namespace {

// A journal past this size is rotated while entries are still pending, so that it stays small
// under a load that never lets it empty.
constexpr int64_t kRotateJournalBytes = 4 << 20;

// Rows written per commit of a batch.
constexpr std::size_t kRowsPerCommit = 10;

// About the memory an entry holds while it waits.
std::size_t Footprint(const AuditEntry& e) {
  std::size_t n = sizeof(AuditEntry) + e.Type.size() + e.ID.size() + e.ServerID.size() + e.ToolName.size() +
                  e.Arguments.size() + e.Decision.size() + e.DenyReason.size() + e.ScannerAction.size() +
                  e.AccessMode.size() + e.SessionID.size() + e.AgentPWD.size() + e.OrgSubdomain.size() +
                  e.Direction.size() + e.PrevHash.size() + e.ZAZAToken.size() + e.ExecSessionID.size() +
                  e.LLMToolUseID.size();
  for (const auto& p : e.SensitivePatterns) n += p.size() + sizeof(std::string);
  return n;
}

int64_t CountLines(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return 0;
  return static_cast<int64_t>(std::count(content->begin(), content->end(), '\n'));
}

// Appends a file's lines to another file, then removes it; a failed append keeps it. Lines
// whose entry id is in skip are left out. The number of lines moved, or -1.
int64_t AppendLinesAndRemove(const std::string& from, const std::string& to,
                             const std::set<std::string, std::less<>>& skip = {}) {
  auto rest = base::ReadFile(from);
  if (!rest) return base::FileExists(from) ? -1 : 0;
  std::string kept;
  int64_t lines = 0;
  for (const auto& raw : base::Split(*rest, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (!skip.empty()) {
      auto v = base::json::Parse(line);
      if (v && v->is_object()) {
        const auto* id = v->get_object().if_contains("id");
        if (id && id->is_string() && skip.contains(std::string_view(id->get_string()))) continue;
      }
    }
    kept.append(line).push_back('\n');
    ++lines;
  }
  if (!kept.empty()) {
    auto fd = base::OpenAppendPrivate(to);
    if (!fd || !base::WriteAll(fd->Get(), kept)) return -1;
  }
  (void)::unlink(from.c_str());
  return lines;
}

// The entry ids of a file's lines.
std::set<std::string, std::less<>> IdsIn(const std::string& path) {
  std::set<std::string, std::less<>> ids;
  auto content = base::ReadFile(path);
  if (!content) return ids;
  for (const auto& raw : base::Split(*content, "\n")) {
    auto v = base::json::Parse(base::TrimSpace(raw));
    if (!v || !v->is_object()) continue;
    if (const auto* id = v->get_object().if_contains("id"); id && id->is_string())
      ids.emplace(std::string_view(id->get_string()));
  }
  return ids;
}

}  // namespace

std::string JournalPath(const std::string& spillPath) {
  return spillPath + ".journal";
}
std::string OldJournalPath(const std::string& spillPath) {
  return spillPath + ".journal.old";
}
std::string RetryPath(const std::string& spillPath) {
  return spillPath + ".retry";
}
std::string UnwritablePath(const std::string& spillPath) {
  return spillPath + ".unwritable";
}

AuditEngine::AuditEngine(db::Pool* write, std::string spillPath, std::size_t queueSize, Logger logger)
    : buffer_(queueSize, kMaxBatch),
      db_(write),
      spillPath_(std::move(spillPath)),
      logger_(std::move(logger)),
      journalPath_(JournalPath(spillPath_)) {
  if (!logger_) logger_ = [](Level, std::string_view, const Attrs&) {};
}

base::Result<std::unique_ptr<AuditEngine>> NewAuditEngine(db::Pool* write, std::string spillPath, std::size_t queueSize,
                                                          Logger logger) {
  std::unique_ptr<AuditEngine> e(new AuditEngine(write, std::move(spillPath), queueSize, std::move(logger)));
  // What an earlier run left, oldest first: the retry file, the entries it held in memory (the
  // journals, which list every entry in call order, the spilled ones too), then the spill file.
  // A journal's line for a spilled entry is left to the spill file, which holds it in its place
  // among the spilled ones. They join the retry file in that order, so that this engine's own
  // entries go behind all of them; an entry already written is skipped when it comes again.
  const std::string retry = RetryPath(e->spillPath_);
  const auto spilled = IdsIn(e->spillPath_);
  for (const auto& journal : {OldJournalPath(e->spillPath_), e->journalPath_}) {
    if (AppendLinesAndRemove(journal, retry, spilled) < 0)
      e->logger_(Level::Error, "audit: keep entries an earlier run left failed", {{"file", journal}});
  }
  if (AppendLinesAndRemove(e->spillPath_, retry) < 0)
    e->logger_(Level::Error, "audit: keep entries an earlier run left failed", {{"file", e->spillPath_}});
  auto fd = base::OpenAppendPrivate(e->spillPath_);
  if (!fd) return std::unexpected(fd.error());
  e->spill_ = std::move(*fd);
  e->retryCount_.store(CountLines(retry));
  // Written now only when the store takes writes at once: a start never waits for a lock that
  // another process holds; the flush task writes them once it is let go.
  if (write && e->retryCount_.load() > 0) {
    if (db::TakesWritesNow(base::Context::Background(), *write)) {
      (void)e->replayRetry();
    } else {
      e->refusing_ = true;
      e->lastRefusal_ = std::chrono::steady_clock::now();
      e->reason_ = "database is locked";
    }
  }
  e->publishWaiting();
  int jfd = ::open(e->journalPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (jfd < 0) {
    // Not fatal: the engine works as before, only without the journal's cover.
    e->logger_(Level::Error, "audit: open journal failed",
               {{"error", base::ErrnoError("open " + e->journalPath_, errno).Message()}});
  } else {
    e->journal_.Reset(jfd);
  }
  return e;
}

AuditEngine::~AuditEngine() {
  stopFlush_();
  if (flusher_.joinable()) flusher_.join();
}

void AuditEngine::Start(const base::Context& ctx) {
  std::lock_guard lk(doneMu_);
  if (started_) return;
  started_ = true;
  auto [flushCtx, cancel] = base::WithCancel(ctx);
  stopFlush_ = cancel;
  flusher_ = std::thread([this, flushCtx = flushCtx] { flushLoop(flushCtx); });
}

void AuditEngine::LogAsync(AuditEntry entry) {
  if (entry.ID.empty()) entry.ID = base::NewUUIDv4();
  if (entry.At == std::chrono::system_clock::time_point{}) entry.At = std::chrono::system_clock::now();
  // The subscribers get the same entry, id included, after it was queued or spilled.
  AuditEntry copy = entry;
  {
    // Journal and queue under one shared hold: a rotation then finds every journaled entry
    // queued, in journal order.
    std::shared_lock lk(journalMu_);
    journal(copy);
    std::shared_lock sl(spillMu_);
    // Once the spill file holds entries, a new one goes behind them even when the queue has
    // room again: it must not be written before them.
    if (spilling_.load() || !buffer_.TryPush(std::move(entry))) {
      spilling_.store(true);
      spillLocked(copy);
      pending_.fetch_sub(1);  // the spill file holds it now
    }
  }
  NotifySubscribers(copy);
}

void AuditEngine::journal(const AuditEntry& entry) {
  pending_.fetch_add(1);
  if (!journal_) return;
  std::string line = SpillLine(entry, entry.At);
  line += '\n';
  // One append write per line; a failed write leaves the entry queued as before.
  if (base::WriteAll(journal_.Get(), line)) journalBytes_.fetch_add(static_cast<int64_t>(line.size()));
}

void AuditEngine::settleJournal(std::size_t n) {
  pending_.fetch_sub(static_cast<int64_t>(n));
  if (oldJournal_) {
    // Queue order is journal order: the first entries written since the rotation were the old
    // journal's.
    oldLeft_ -= std::min<int64_t>(oldLeft_, static_cast<int64_t>(n));
    if (oldLeft_ == 0) {
      (void)::unlink(OldJournalPath(spillPath_).c_str());
      oldJournal_ = false;
    }
  }
  if (journalBytes_.load() == 0) return;
  bool mayClear = pending_.load() == 0;
  bool mayRotate = !oldJournal_ && journalBytes_.load() > kRotateJournalBytes;
  if (!mayClear && !mayRotate) return;
  std::unique_lock lk(journalMu_);
  if (!journal_) return;
  if (pending_.load() == 0) {
    // Everything journaled is in the table or the spill file.
    if (::ftruncate(journal_.Get(), 0) == 0) journalBytes_.store(0);
    if (oldJournal_) (void)::unlink(OldJournalPath(spillPath_).c_str());
    oldJournal_ = false;
    return;
  }
  if (!mayRotate) return;
  const std::string old = OldJournalPath(spillPath_);
  if (::rename(journalPath_.c_str(), old.c_str()) != 0) return;
  int fd = ::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    (void)::rename(old.c_str(), journalPath_.c_str());
    return;
  }
  journal_.Reset(fd);
  journalBytes_.store(0);
  oldJournal_ = true;
  oldLeft_ = pending_.load();
}

void AuditEngine::spillLocked(const AuditEntry& entry) {
  std::string line = SpillLine(entry, entry.At);
  line += '\n';
  // One append write per line, so concurrent spills never interleave within a line.
  if (!spill_ || !base::WriteAll(spill_.Get(), line))
    dropped_.fetch_add(1);
  else
    spillCount_.fetch_add(1);
}

void AuditEngine::Subscribe(std::shared_ptr<EntryQueue> queue) {
  std::unique_lock lk(subsMu_);
  subs_.push_back(std::move(queue));
}

void AuditEngine::NotifySubscribers(const AuditEntry& entry) {
  std::vector<std::shared_ptr<EntryQueue>> subs;
  {
    std::shared_lock lk(subsMu_);
    subs = subs_;
  }
  for (const auto& q : subs) (void)q->TryPush(entry);
}

void AuditEngine::flushLoop(base::Context ctx) {
  using Clock = std::chrono::steady_clock;
  // Woken with a full batch by a request thread, this thread must not take that thread's CPU
  // for the length of a database commit.
  base::MarkBackgroundThread();
  std::vector<AuditEntry> batch;
  batch.reserve(kMaxBatch);
  auto nextTick = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    // Wakes with a full batch queued or at the tick; then takes everything queued.
    if (auto e = buffer_.PopUntil(ctx, nextTick)) {
      batch.push_back(std::move(*e));
      if (batch.size() >= kMaxBatch) writeBatch(batch);
      for (auto& more : buffer_.TakeAll()) {
        batch.push_back(std::move(more));
        if (batch.size() >= kMaxBatch) writeBatch(batch);
      }
    }
    if (ctx.Done()) break;
    if (auto now = Clock::now(); now >= nextTick) {
      if (!batch.empty()) {
        writeBatch(batch);
      } else if (!waiting_.empty() || retryCount_.load() > 0 || spilling_.load()) {
        (void)drain(false);  // the store may take writes again
      }
      nextTick = now + std::chrono::seconds(1);
    }
  }
  // Drain what is queued now; entries handed over later stay queued.
  for (auto& e : buffer_.TakeAll()) {
    batch.push_back(std::move(e));
    if (batch.size() >= kMaxBatch) writeBatch(batch);
  }
  if (!batch.empty()) writeBatch(batch);
  // Asked once more whatever the pacing: a lock that ended a moment ago must not leave the
  // entries to the next start.
  if (!waiting_.empty() || retryCount_.load() > 0 || spilling_.load()) (void)drain(true);
  // The store still refuses: the next start writes them from the retry file.
  if (!waiting_.empty()) retryWaiting("the flush task ends");
  markDone();
}

void AuditEngine::writeBatch(std::vector<AuditEntry>& batch) {
  const std::size_t size = batch.size();
  if (!db_) {
    batch.clear();
    settleJournal(size);
    if (onBatch_) onBatch_(size);
    return;
  }
  // The batch joins the entries that wait, behind them: none is written before an older one.
  for (auto& e : batch) {
    waitingBytes_ += Footprint(e);
    waiting_.push_back(std::move(e));
  }
  batch.clear();
  if (!drain(false) && waitingBytes_ > waitingLimit_) retryWaiting("the memory bound is passed");
  publishWaiting();
  if (onBatch_) onBatch_(size);
}

bool AuditEngine::drain(bool force) {
  if (!db_) return false;
  // While the store refuses, it is asked again once a second, not for every batch, and asked
  // without waiting: the write connection is not held for a lock another process keeps.
  if (refusing_) {
    if (!force && std::chrono::steady_clock::now() - lastRefusal_ < std::chrono::seconds(1)) {
      publishWaiting();
      return false;
    }
    if (!db::TakesWritesNow(base::Context::Background(), *db_)) {
      lastRefusal_ = std::chrono::steady_clock::now();
      publishWaiting();
      return false;
    }
  }
  for (;;) {
    // Oldest first: the retry file, then memory, then the spill file (which becomes the retry
    // file once memory and the queue are empty).
    if (retryCount_.load() > 0 || base::FileExists(RetryPath(spillPath_))) {
      if (!replayRetry()) {
        publishWaiting();
        return false;
      }
    }
    std::size_t written = 0;
    while (!waiting_.empty()) {
      // Between commits the CPU is given up: a request thread woken on this CPU then waits for
      // a few rows' work rather than the whole batch's, and the write connection is not held
      // meanwhile.
      if (written > 0) ::sched_yield();
      const std::size_t n = std::min(waiting_.size(), kRowsPerCommit);
      if (auto st = writeRows(n); !st) {
        storeRefused(st.error());
        publishWaiting();
        return false;
      }
      for (std::size_t i = 0; i < n; ++i) {
        waitingBytes_ -= std::min(waitingBytes_, Footprint(waiting_.front()));
        waiting_.pop_front();
      }
      written += n;
      settleJournal(n);
      waitingMem_.store(static_cast<int64_t>(waiting_.size()));
    }
    waitingBytes_ = 0;
    if (!spilling_.load()) break;
    // Entries still queued are older than the spill file's: they are taken first.
    if (buffer_.Size() > 0) {
      publishWaiting();
      return true;
    }
    if (!takeSpill()) break;
  }
  storeTakesWrites();
  publishWaiting();
  return true;
}

bool AuditEngine::takeSpill() {
  std::unique_lock lk(spillMu_);
  // Nothing enters the queue while spilling_ is set; a writer that pushed before it was set has
  // let go of its shared hold by now.
  if (buffer_.Size() > 0) return false;
  const std::string retry = RetryPath(spillPath_);
  if (spillCount_.load() > 0 || base::FileExists(spillPath_)) {
    if (base::FileExists(retry)) {
      // Not expected (the retry file was written before this), but kept in order if so.
      if (AppendLinesAndRemove(spillPath_, retry) < 0) return false;
    } else if (::rename(spillPath_.c_str(), retry.c_str()) != 0) {
      return false;
    }
    auto fd = base::OpenAppendPrivate(spillPath_);
    if (!fd) {
      logger_(Level::Error, "audit: reopen spill file failed", {{"error", fd.error().Message()}});
      spill_.Reset();
    } else {
      spill_ = std::move(*fd);
    }
    retryCount_.fetch_add(spillCount_.exchange(0));
  }
  spilling_.store(false);
  return true;
}

base::Status AuditEngine::writeRows(std::size_t n) {
  // Never cancelled, so the final drain still writes after the engine's context ended.
  auto ctx = base::Context::Background();
  // A few rows per transaction (one commit for ten rows instead of ten), each row in a savepoint
  // of its own, so a row the table can never take is undone alone and the others go on. When
  // the store refuses, nothing of the n is written: they wait and are written again, in order.
  auto tx = db_->BeginTx(ctx);
  if (!tx) return std::unexpected(tx.error());
  for (std::size_t i = 0; i < n; ++i) {
    const AuditEntry& e = waiting_[i];
    db::AuditQueries q(**tx);
    if (auto r = q.SavepointAuditRow(ctx); !r) return std::unexpected(r.error());
    // The link is computed when the row is written, not taken from the entry: rows written
    // since the entry was made would break the chain.
    auto row = ToInsertParams(e, ComputeAuditPrevHash(ctx, **tx));
    // The call's own time, however long the entry waited.
    auto st = q.InsertAuditEntryAt(ctx, row, base::FormatRFC3339Milli(e.At));
    if (!st) {
      if (RefusedByStore(st.error())) return std::unexpected(st.error());
      logger_(Level::Error, "audit: insert entry failed",
              {{"tool", e.ToolName}, {"server_id", e.ServerID}, {"error", st.error().Message()}});
      // An id already in the table is this entry written before (a replayed journal); any other
      // row the table refuses is lost, and counted.
      if (!st.error().Is(base::ErrorKind::AlreadyExists)) dropped_.fetch_add(1);
      (void)q.RollbackToAuditRow(ctx);
    }
    (void)q.ReleaseAuditRow(ctx);
  }
  return (*tx)->Commit();
}

bool AuditEngine::replayRetry() {
  const std::string retry = RetryPath(spillPath_);
  auto out = ReplayFile(base::Context::Background(), *db_, retry, logger_, UnwritablePath(spillPath_));
  if (!out) {
    storeRefused(out.error());
    return false;
  }
  if (out->written > 0)
    logger_(Level::Info, "audit: spilled entries written to the table", {{"count", std::to_string(out->written)}});
  retryCount_.store(out->left);
  if (out->storeError) {
    storeRefused(*out->storeError);
    return false;
  }
  (void)::unlink(retry.c_str());
  retryCount_.store(0);
  return true;
}

void AuditEngine::retryWaiting(std::string_view why) {
  const std::size_t n = waiting_.size();
  if (n == 0) return;
  std::string text;
  for (const auto& e : waiting_) {
    text += SpillLine(e, e.At);
    text += '\n';
  }
  int64_t lost = 0;
  auto fd = base::OpenAppendPrivate(RetryPath(spillPath_));
  if (!fd || !base::WriteAll(fd->Get(), text))
    lost = static_cast<int64_t>(n);
  else
    retryCount_.fetch_add(static_cast<int64_t>(n));
  waiting_.clear();
  waitingBytes_ = 0;
  settleJournal(n);
  if (lost > 0) {
    dropped_.fetch_add(lost);
    logger_(Level::Error, "audit: entries dropped",
            {{"count", std::to_string(lost)}, {"why", std::string(why) + "; the retry file cannot be written"}});
  }
  publishWaiting();
}

void AuditEngine::storeRefused(const base::Error& err) {
  lastRefusal_ = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(reasonMu_);
    reason_ = err.Message();
  }
  if (refusing_) return;
  refusing_ = true;
  // Once per spell: every second's retry would fill the log.
  logger_(Level::Error, "audit: store refused audit entries; they wait",
          {{"error", err.Message()}, {"waiting", std::to_string(waiting_.size())}});
}

void AuditEngine::storeTakesWrites() {
  {
    std::lock_guard lk(reasonMu_);
    reason_.clear();
  }
  if (!refusing_) return;
  refusing_ = false;
  logger_(Level::Info, "audit: store takes writes again; waiting entries written", {});
}

void AuditEngine::publishWaiting() {
  waitingMem_.store(static_cast<int64_t>(waiting_.size()));
}

Backlog AuditEngine::Waiting() const {
  Backlog b;
  // The spill file's entries count from the moment they are appended, until they are written.
  b.waiting = retryCount_.load() + waitingMem_.load() + spillCount_.load();
  b.dropped = dropped_.load();
  std::lock_guard lk(reasonMu_);
  if (b.waiting > 0) b.reason = reason_;
  return b;
}

void AuditEngine::markDone() {
  std::lock_guard lk(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

base::Status AuditEngine::Close() {
  {
    std::unique_lock lk(doneMu_);
    // An engine never started has no task to wait for.
    if (started_) doneCv_.wait(lk, [&] { return done_; });
  }
  if (flusher_.joinable()) flusher_.join();
  {
    std::unique_lock jl(journalMu_);
    journal_.Reset();
  }
  std::unique_lock lk(spillMu_);
  if (!spill_) return {};
  return spill_.Close();
}

}  // namespace corvd::audit
