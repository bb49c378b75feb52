#include "audit/engine.hpp"

#include <chrono>

#include "audit/chain.hpp"
#include "audit/spill.hpp"
#include "base/background_thread.hpp"
#include "base/files.hpp"
#include "base/uuid.hpp"
#include "db/queries_audit.hpp"
#include "db/tx.hpp"

namespace corvd::audit {

AuditEngine::AuditEngine(db::Pool* write, std::string spillPath, std::size_t queueSize, Logger logger)
    : buffer_(queueSize, kMaxBatch), db_(write), spillPath_(std::move(spillPath)), logger_(std::move(logger)) {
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
  if (!buffer_.TryPush(std::move(entry))) spill(copy);
  NotifySubscribers(copy);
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
    // One transaction per batch (one commit instead of a hundred); each row in a savepoint of
    // its own, so a failing row is undone alone and the batch goes on.
    auto tx = db_->BeginTx(ctx);
    if (!tx) {
      for (const auto& e : batch) fail(e, tx.error());
    } else {
      for (const auto& e : batch) {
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
        for (const auto& e : batch) fail(e, st.error());
      }
    }
  }
  batch.clear();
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
  std::unique_lock lk(spillMu_);
  if (!spill_) return {};
  return spill_.Close();
}

}  // namespace corvd::audit
