#pragma once
// AuditEngine: the asynchronous writer of the audit log. Callers on the request path hand it
// entries without ever waiting; one background task writes them in batches of up to 100, at
// least once a second, each row chained to the row before it. A full queue spills entries as
// JSON lines to a file, which the next engine built over that file writes into the table.
//
// Every entry is also appended to a journal beside the spill file before LogAsync returns (the
// caller answers its client after that), and the journal is cleared once everything in it was
// written or spilled; so a process killed with answered calls still queued loses none of them:
// the next engine writes them from the journal (a row already in the table is not written
// twice). A process crash is covered, not a power cut: the journal is never synced.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit/entry.hpp"
#include "audit/logger.hpp"
#include "audit/queue.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "db/pool.hpp"

namespace corvd::audit {

inline constexpr std::size_t kMaxBatch = 100;

class AuditEngine {
 public:
  ~AuditEngine();
  AuditEngine(const AuditEngine&) = delete;
  AuditEngine& operator=(const AuditEngine&) = delete;

  // Starts the flush task, bound to ctx: when ctx ends it writes what is queued and finishes.
  void Start(const base::Context& ctx);
  // Queues the entry (an empty ID gets a random UUID first), or spills it when the queue is
  // full, and offers it to the subscribers. Never waits.
  void LogAsync(AuditEntry entry);
  // Adds a subscriber queue; nothing removes one.
  void Subscribe(std::shared_ptr<EntryQueue> queue);
  // Offers the entry to every subscriber without waiting; a full queue misses it.
  void NotifySubscribers(const AuditEntry& entry);
  // Waits until the flush task has finished (its context must have ended), then closes the
  // spill file and returns that close's error.
  base::Status Close();
  // Entries that could be neither queued nor spilled.
  int64_t DroppedCount() const { return dropped_.load(); }

  const std::string& SpillPath() const { return spillPath_; }
  // Called with the size of every batch once it is written (tests and benchmarks); set it
  // before Start.
  void OnBatch(std::function<void(std::size_t)> observer) { onBatch_ = std::move(observer); }

 private:
  friend base::Result<std::unique_ptr<AuditEngine>> NewAuditEngine(db::Pool*, std::string, std::size_t, Logger);
  AuditEngine(db::Pool* write, std::string spillPath, std::size_t queueSize, Logger logger);

  void flushLoop(base::Context ctx);
  void writeBatch(std::vector<AuditEntry>& batch);
  void spill(const AuditEntry& entry);
  void markDone();
  void journal(const AuditEntry& entry);
  // After a batch of n entries was written: clears or rotates the journal when it may.
  void settleJournal(std::size_t n);

  EntryQueue buffer_;
  db::Pool* db_;
  std::string spillPath_;
  std::shared_mutex spillMu_;  // writers share it; Close takes it alone
  base::UniqueFd spill_;
  Logger logger_;
  std::function<void(std::size_t)> onBatch_;
  std::atomic<int64_t> dropped_{0};

  std::string journalPath_;
  std::shared_mutex journalMu_;  // appends share it; clearing and rotating take it alone
  base::UniqueFd journal_;
  std::atomic<int64_t> journalBytes_{0};
  // Journaled entries neither written to the table nor spilled yet.
  std::atomic<int64_t> pending_{0};
  // The rotated journal (flush task only): how many of its entries are still to be written.
  bool oldJournal_ = false;
  int64_t oldLeft_ = 0;

  std::shared_mutex subsMu_;
  std::vector<std::shared_ptr<EntryQueue>> subs_;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool started_ = false;
  bool done_ = false;
  base::CancelFunc stopFlush_;  // ends the flush task when the engine is destroyed unclosed
  std::thread flusher_;
};

// Opens (creating with mode 0600) the spill file for appending, first writing into the table
// the entries an earlier engine spilled or journaled there, and makes a queue of queueSize
// places. The journal is spillPath + ".journal" (and ".journal.old" while rotated). write may
// be null (nothing is written then). Fails with the spill file's open error.
base::Result<std::unique_ptr<AuditEngine>> NewAuditEngine(db::Pool* write, std::string spillPath, std::size_t queueSize,
                                                          Logger logger);

// Writes the entries of a spill file into the table, each chained where it is written and
// keeping the time it was spilled, then leaves in the file only the lines that could not be
// written (unreadable lines, store failures). Entries already in the table are skipped.
// Returns the number of rows written.
// The journal files of a spill file.
std::string JournalPath(const std::string& spillPath);
std::string OldJournalPath(const std::string& spillPath);

base::Result<int> ReplaySpill(const base::Context& ctx, db::Pool& write, const std::string& spillPath,
                              const Logger& logger);

}  // namespace corvd::audit
