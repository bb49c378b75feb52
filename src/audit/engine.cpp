#include "audit/engine.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "audit/chain.hpp"
#include "audit/spill.hpp"
#include "base/background_thread.hpp"
#include "base/files.hpp"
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

// Writes a journal's entries into the table; lines that could not be written move to the spill
// file (read again at the next start); then the journal goes.
void RecoverJournal(db::Pool* write, const std::string& path, const std::string& spillPath, const Logger& logger) {
  if (!base::FileExists(path)) return;
  if (write) {
    auto replayed = ReplaySpill(base::Context::Background(), *write, path, logger);
    if (!replayed) {
      logger(Level::Error, "audit: replay journal failed", {{"error", replayed.error().Message()}});
    } else if (*replayed > 0) {
      logger(Level::Info, "audit: journaled entries written to the table", {{"count", std::to_string(*replayed)}});
    }
  }
  auto rest = base::ReadFile(path);
  if (rest && !rest->empty()) {
    auto spill = base::OpenAppendPrivate(spillPath);
    if (!spill || !base::WriteAll(spill->Get(), *rest)) return;  // kept for the next start
  }
  (void)::unlink(path.c_str());
}

}  // namespace

std::string JournalPath(const std::string& spillPath) {
  return spillPath + ".journal";
}
std::string OldJournalPath(const std::string& spillPath) {
  return spillPath + ".journal.old";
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
  if (write) {
    // Entries an earlier run could not queue belong in the table too; a failure here leaves
    // them in the file for the next start.
    auto replayed = ReplaySpill(base::Context::Background(), *write, e->spillPath_, e->logger_);
    if (!replayed) e->logger_(Level::Error, "audit: replay spill file failed", {{"error", replayed.error().Message()}});
  }
  auto fd = base::OpenAppendPrivate(e->spillPath_);
  if (!fd) return std::unexpected(fd.error());
  e->spill_ = std::move(*fd);
  // Calls an earlier process answered but did not write: the older journal first.
  RecoverJournal(write, OldJournalPath(e->spillPath_), e->spillPath_, e->logger_);
  RecoverJournal(write, e->journalPath_, e->spillPath_, e->logger_);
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
      if (!batch.empty()) writeBatch(batch);
      nextTick = now + std::chrono::seconds(1);
    }
  }
  // Drain what is queued now; entries handed over later stay queued.
  for (auto& e : buffer_.TakeAll()) {
    batch.push_back(std::move(e));
    if (batch.size() >= kMaxBatch) writeBatch(batch);
  }
  if (!batch.empty()) writeBatch(batch);
  markDone();
}

void AuditEngine::writeBatch(std::vector<AuditEntry>& batch) {
  const std::size_t size = batch.size();
  if (db_) {
    // Never cancelled, so the final drain still writes after the engine's context ended.
    auto ctx = base::Context::Background();
    auto fail = [&](const AuditEntry& e, const base::Error& err) {
      logger_(Level::Error, "audit: insert entry failed",
              {{"tool", e.ToolName}, {"server_id", e.ServerID}, {"error", err.Message()}});
    };
    // A few rows per transaction (one commit for ten rows instead of ten), each row in a
    // savepoint of its own, so a failing row is undone alone and the batch goes on. Between
    // commits the CPU is given up: a request thread woken on this CPU then waits for a few
    // rows' work rather than the whole batch's (a millisecond and more), and the write
    // connection is not held meanwhile.
    for (std::size_t from = 0; from < size; from += kRowsPerCommit) {
      if (from > 0) ::sched_yield();
      const std::size_t to = std::min(size, from + kRowsPerCommit);
      auto tx = db_->BeginTx(ctx);
      if (!tx) {
        for (std::size_t i = from; i < to; ++i) fail(batch[i], tx.error());
        continue;
      }
      for (std::size_t i = from; i < to; ++i) {
        const AuditEntry& e = batch[i];
        db::AuditQueries q(**tx);
        if (auto r = q.SavepointAuditRow(ctx); !r) {
          fail(e, r.error());
          continue;
        }
        // The link is computed when the row is written, not taken from the entry: rows written
        // since the entry was made would break the chain.
        if (auto st = InsertChainedIn(ctx, **tx, ToInsertParams(e, "")); !st) {
          fail(e, st.error());
          (void)q.RollbackToAuditRow(ctx);
        }
        (void)q.ReleaseAuditRow(ctx);
      }
      if (auto st = (*tx)->Commit(); !st) {
        for (std::size_t i = from; i < to; ++i) fail(batch[i], st.error());
      }
    }
  }
  batch.clear();
  // Written (or failed, which is never retried): the journal need not hold them any more.
  settleJournal(size);
  if (onBatch_) onBatch_(size);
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
