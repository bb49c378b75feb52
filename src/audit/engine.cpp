#include "audit/engine.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "audit/chain.hpp"
#include "audit/spill.hpp"
#include "base/background_thread.hpp"
#include "base/files.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/queries_audit.hpp"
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

// Appends a file's lines to the spill file, then removes it; a failed append keeps it.
bool MoveLinesToSpill(const std::string& path, const std::string& spillPath) {
  auto rest = base::ReadFile(path);
  if (rest && !rest->empty()) {
    auto spill = base::OpenAppendPrivate(spillPath);
    if (!spill || !base::WriteAll(spill->Get(), *rest)) return false;
  }
  (void)::unlink(path.c_str());
  return true;
}

// Writes a file of entries into the table unless the store already refused an earlier file's
// (their order is kept: none is written before an older one that waits). True when the store
// refused one; what is left of the file stays.
bool ReplayInOrder(db::Pool* write, const std::string& path, bool refused, const Logger& logger, std::string& why) {
  if (!write || refused || !base::FileExists(path)) return refused;
  auto out = ReplayFile(base::Context::Background(), *write, path, logger);
  if (!out) {
    logger(Level::Error, "audit: replay spill file failed", {{"error", out.error().Message()}});
    return refused;
  }
  if (out->written > 0)
    logger(Level::Info, "audit: spilled entries written to the table", {{"count", std::to_string(out->written)}});
  if (!out->storeError) return false;
  why = out->storeError->Message();
  logger(Level::Error, "audit: store refused spilled entries; they wait",
         {{"error", out->storeError->Message()}, {"waiting", std::to_string(out->left - out->unreadable)}});
  return true;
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
  // What an earlier run left, oldest first: the retry file, the spill file, the rotated journal
  // and the journal. Once the store refuses one, the rest wait behind it.
  const std::string retry = RetryPath(e->spillPath_);
  std::string why;
  bool refused = ReplayInOrder(write, retry, false, e->logger_, why);
  // A retry file the store did not refuse holds only lines that can never be written: they join
  // the spill file, which keeps them for a person.
  if (!refused && base::FileExists(retry)) (void)MoveLinesToSpill(retry, e->spillPath_);
  refused = ReplayInOrder(write, e->spillPath_, refused, e->logger_, why);
  auto fd = base::OpenAppendPrivate(e->spillPath_);
  if (!fd) return std::unexpected(fd.error());
  e->spill_ = std::move(*fd);
  for (const auto& journal : {OldJournalPath(e->spillPath_), e->journalPath_}) {
    refused = ReplayInOrder(write, journal, refused, e->logger_, why);
    if (base::FileExists(journal)) (void)MoveLinesToSpill(journal, e->spillPath_);
  }
  e->backlog_ = refused;
  if (refused) {
    e->refusing_ = true;
    e->refusingNow_.store(true);
    e->lastRefusal_ = std::chrono::steady_clock::now();
    e->reason_ = why;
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
  // The subscribers get the same entry, id included, after it was queued or spilled.
  AuditEntry copy = entry;
  {
    // Journal and queue under one shared hold: a rotation then finds every journaled entry
    // queued, in journal order.
    std::shared_lock lk(journalMu_);
    journal(copy);
    if (!buffer_.TryPush(std::move(entry))) {
      spill(copy);
      pending_.fetch_sub(1);  // the spill file holds it now
      if (refusingNow_.load()) spilledWhileRefusing_.store(true);
    }
  }
  NotifySubscribers(copy);
}

void AuditEngine::journal(const AuditEntry& entry) {
  pending_.fetch_add(1);
  if (!journal_) return;
  std::string line = SpillLine(entry, std::chrono::system_clock::now());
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

void AuditEngine::spill(const AuditEntry& entry) {
  std::string line = SpillLine(entry, std::chrono::system_clock::now());
  line += '\n';
  std::shared_lock lk(spillMu_);
  // One append write per line, so concurrent spills never interleave within a line.
  if (!spill_ || !base::WriteAll(spill_.Get(), line)) dropped_.fetch_add(1);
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
      } else if (!waiting_.empty() || backlog_ || spilledWhileRefusing_.load()) {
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
  if (!waiting_.empty() || backlog_ || spilledWhileRefusing_.load()) (void)drain(false);
  // The store still refuses: the next start writes them from the spill file.
  if (!waiting_.empty()) spillWaiting("the flush task ends");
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
  const auto now = std::chrono::system_clock::now();
  for (auto& e : batch) {
    waitingBytes_ += Footprint(e);
    waiting_.push_back(Held{std::move(e), now, false});
  }
  batch.clear();
  if (!drain(false) && waitingBytes_ > waitingLimit_) spillWaiting("the memory bound is passed");
  if (onBatch_) onBatch_(size);
}

bool AuditEngine::drain(bool force) {
  // A full queue spilled entries while the store refused: they are written with the backlog
  // (before the entries waiting in memory, though some of those are older).
  if (spilledWhileRefusing_.exchange(false)) backlog_ = true;
  // While the store refuses, it is asked again once a second, not for every batch.
  if (!force && refusing_ && std::chrono::steady_clock::now() - lastRefusal_ < std::chrono::seconds(1)) {
    publishWaiting();
    return false;
  }
  if (backlog_ && !replayBacklog()) {
    publishWaiting();
    return false;
  }
  std::size_t written = 0;
  while (!waiting_.empty()) {
    // Between commits the CPU is given up: a request thread woken on this CPU then waits for a
    // few rows' work rather than the whole batch's, and the write connection is not held
    // meanwhile.
    if (written > 0) ::sched_yield();
    const std::size_t n = std::min(waiting_.size(), kRowsPerCommit);
    if (auto st = writeRows(n); !st) {
      for (auto& h : waiting_) h.refused = true;
      storeRefused(st.error());
      publishWaiting();
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      waitingBytes_ -= std::min(waitingBytes_, Footprint(waiting_.front().entry));
      waiting_.pop_front();
    }
    written += n;
    settleJournal(n);
  }
  waitingBytes_ = 0;
  storeTakesWrites();
  publishWaiting();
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
    const Held& h = waiting_[i];
    db::AuditQueries q(**tx);
    if (auto r = q.SavepointAuditRow(ctx); !r) return std::unexpected(r.error());
    // The link is computed when the row is written, not taken from the entry: rows written
    // since the entry was made would break the chain.
    auto row = ToInsertParams(h.entry, ComputeAuditPrevHash(ctx, **tx));
    auto st = h.refused ? q.InsertAuditEntryAt(ctx, row, base::FormatRFC3339Milli(h.at)) : q.InsertAuditEntry(ctx, row);
    if (!st) {
      if (RefusedByStore(st.error())) return std::unexpected(st.error());
      logger_(Level::Error, "audit: insert entry failed",
              {{"tool", h.entry.ToolName}, {"server_id", h.entry.ServerID}, {"error", st.error().Message()}});
      // An id already in the table is this entry written before (a replayed journal); any other
      // row the table refuses is lost, and counted.
      if (!st.error().Is(base::ErrorKind::AlreadyExists)) dropped_.fetch_add(1);
      (void)q.RollbackToAuditRow(ctx);
    }
    (void)q.ReleaseAuditRow(ctx);
  }
  return (*tx)->Commit();
}

bool AuditEngine::replayBacklog() {
  const std::string retry = RetryPath(spillPath_);
  // A few rounds: entries spilled meanwhile (a full queue) join the spill file behind them.
  for (int round = 0; round < 4; ++round) {
    if (!base::FileExists(retry)) {
      // The spill file moves aside and a fresh one takes new lines, so the file being written
      // from is this task's alone and nobody waits on it.
      std::unique_lock lk(spillMu_);
      struct stat st {};
      if (::stat(spillPath_.c_str(), &st) != 0 || st.st_size == 0) break;
      if (::rename(spillPath_.c_str(), retry.c_str()) != 0) return false;
      auto fd = base::OpenAppendPrivate(spillPath_);
      if (!fd) {
        (void)::rename(retry.c_str(), spillPath_.c_str());
        return false;
      }
      spill_ = std::move(*fd);
    }
    auto out = ReplayFile(base::Context::Background(), *db_, retry, logger_);
    if (!out) {
      storeRefused(out.error());
      return false;
    }
    if (out->storeError) {
      storeRefused(*out->storeError);
      return false;
    }
    if (out->written > 0)
      logger_(Level::Info, "audit: spilled entries written to the table", {{"count", std::to_string(out->written)}});
    // What is left can never be written: the spill file keeps it for a person.
    if (out->left > 0) {
      auto rest = base::ReadFile(retry);
      std::shared_lock lk(spillMu_);
      if (!rest || !spill_ || !base::WriteAll(spill_.Get(), *rest)) return false;
    }
    (void)::unlink(retry.c_str());
    if (out->left > 0) break;  // the spill file ends with those lines now
  }
  backlog_ = false;
  return true;
}

void AuditEngine::spillWaiting(std::string_view why) {
  const std::size_t n = waiting_.size();
  if (n == 0) return;
  int64_t lost = 0;
  {
    std::shared_lock lk(spillMu_);
    for (const auto& h : waiting_) {
      std::string line = SpillLine(h.entry, h.at);
      line += '\n';
      if (!spill_ || !base::WriteAll(spill_.Get(), line)) ++lost;
    }
  }
  waiting_.clear();
  waitingBytes_ = 0;
  if (static_cast<std::size_t>(lost) < n) backlog_ = true;
  settleJournal(n);
  if (lost > 0) {
    dropped_.fetch_add(lost);
    logger_(Level::Error, "audit: entries dropped",
            {{"count", std::to_string(lost)}, {"why", std::string(why) + "; the spill file cannot be written"}});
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
  refusingNow_.store(true);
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
  refusingNow_.store(false);
  logger_(Level::Info, "audit: store takes writes again; waiting entries written", {});
}

void AuditEngine::publishWaiting() {
  int64_t n = static_cast<int64_t>(waiting_.size());
  if (backlog_) n += CountLines(RetryPath(spillPath_)) + CountLines(spillPath_);
  waitingCount_.store(n);
}

Backlog AuditEngine::Waiting() const {
  Backlog b;
  b.waiting = waitingCount_.load();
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
