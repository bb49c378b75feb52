#pragma once
// AuditEngine: the asynchronous writer of the audit log. Callers on the request path hand it
// entries without ever waiting; one background task writes them in batches of up to 100, at
// least once a second, each row chained to the row before it, with the time its call was
// answered (AuditEntry::At).
//
// Every entry is also appended to a journal beside the spill file before LogAsync returns (the
// caller answers its client after that), and the journal is cleared once everything in it was
// written or moved to a file; so a process killed with answered calls still queued loses none
// of them: the next engine writes them from the journal (a row already in the table is not
// written twice). A process crash is covered, not a power cut: the journal is never synced.
//
// A write the store refuses (another process holding its write lock past the busy timeout, a
// full disk, a read-only file) loses nothing. What waits is kept in one order, oldest first:
// the retry file, memory (the entries the store refused and the queue), the spill file. Memory
// past its bound goes to the end of the retry file; a full queue sends an entry to the spill
// file, and while the spill file holds entries every new one goes behind them there. The task
// writes them in that order while it runs, as soon as the store takes writes again, so a later
// entry is never written before an earlier one. Waiting() counts all of them. Only an entry
// that neither memory nor a file can hold is dropped, and it is logged and counted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// Entries waiting for the store are kept in memory up to about this many bytes; beyond it they
// move to the spill file.
inline constexpr std::size_t kWaitingMemoryBytes = std::size_t{32} << 20;

// What waits for the store: the entries not written yet because it refused them, the store's
// last refusal, and the entries dropped since the engine was made.
struct Backlog {
  int64_t waiting = 0;
  std::string reason;  // empty while the store takes writes
  int64_t dropped = 0;
};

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
  // The entries waiting for the store and why; any thread.
  Backlog Waiting() const;
  // The memory bound of waiting entries (tests); set it before Start.
  void SetWaitingMemoryLimit(std::size_t bytes) { waitingLimit_ = bytes; }

  const std::string& SpillPath() const { return spillPath_; }
  // Called with the size of every batch once it is written (tests and benchmarks); set it
  // before Start.
  void OnBatch(std::function<void(std::size_t)> observer) { onBatch_ = std::move(observer); }

 private:
  friend base::Result<std::unique_ptr<AuditEngine>> NewAuditEngine(db::Pool*, std::string, std::size_t, Logger);
  AuditEngine(db::Pool* write, std::string spillPath, std::size_t queueSize, Logger logger);

  void flushLoop(base::Context ctx);
  void writeBatch(std::vector<AuditEntry>& batch);
  // Writes what waits, oldest first, until the store refuses a write; true when nothing waits.
  // Without force it does not ask again within a second of a refusal.
  bool drain(bool force);
  // Writes the retry file's entries; false when the store refused one (the rest stay).
  bool replayRetry();
  // Once memory and the queue are empty, the spill file's entries become the retry file's, and
  // new entries go to the queue again; false when that could not be done.
  bool takeSpill();
  // Writes the first n waiting entries in one transaction, or nothing when the store refuses.
  base::Status writeRows(std::size_t n);
  // Appends every waiting entry to the retry file (the memory bound is passed, or the flush
  // task ends); an entry the file does not take is dropped and counted.
  void retryWaiting(std::string_view why);
  void storeRefused(const base::Error& err);
  void storeTakesWrites();
  void publishWaiting();
  // Appends the entry to the spill file; the caller holds spillMu_ shared.
  void spillLocked(const AuditEntry& entry);
  void markDone();
  void journal(const AuditEntry& entry);
  // After n entries were written or moved to a file: clears or rotates the journal when it may.
  void settleJournal(std::size_t n);

  EntryQueue buffer_;
  db::Pool* db_;
  std::string spillPath_;
  // Writers share it to append to the spill file or decide between it and the queue; the flush
  // task takes it alone to turn the spill file into the retry file, Close to close it.
  std::shared_mutex spillMu_;
  base::UniqueFd spill_;
  // The spill file holds entries not written yet: new entries go behind them, not to the queue.
  std::atomic<bool> spilling_{false};
  std::atomic<int64_t> spillCount_{0};  // entries in the spill file
  std::atomic<int64_t> retryCount_{0};  // entries in the retry file (flush task writes it)
  Logger logger_;
  std::function<void(std::size_t)> onBatch_;
  std::atomic<int64_t> dropped_{0};

  std::string journalPath_;
  std::shared_mutex journalMu_;  // appends share it; clearing and rotating take it alone
  base::UniqueFd journal_;
  std::atomic<int64_t> journalBytes_{0};
  // Journaled entries neither written to the table nor moved to a file yet.
  std::atomic<int64_t> pending_{0};
  // The rotated journal (flush task only): how many of its entries are still to be written.
  bool oldJournal_ = false;
  int64_t oldLeft_ = 0;

  // Entries taken from the queue and not written yet (flush task only), oldest first, and their
  // approximate size.
  std::deque<AuditEntry> waiting_;
  std::size_t waitingBytes_ = 0;
  std::size_t waitingLimit_ = kWaitingMemoryBytes;
  std::atomic<int64_t> waitingMem_{0};
  bool refusing_ = false;
  std::chrono::steady_clock::time_point lastRefusal_{};
  mutable std::mutex reasonMu_;
  std::string reason_;

  std::shared_mutex subsMu_;
  std::vector<std::shared_ptr<EntryQueue>> subs_;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool started_ = false;
  bool done_ = false;
  base::CancelFunc stopFlush_;  // ends the flush task when the engine is destroyed unclosed
  std::thread flusher_;
};

// Opens (creating with mode 0600) the spill file for appending and makes a queue of queueSize
// places. What an earlier engine left in its files joins the retry file, in order, and is
// written now when the store takes writes at once, else by the flush task once it does. The journal is spillPath +
// ".journal" (and ".journal.old" while rotated). write may be null (nothing is written then). Fails with the spill
// file's open error.
base::Result<std::unique_ptr<AuditEngine>> NewAuditEngine(db::Pool* write, std::string spillPath, std::size_t queueSize,
                                                          Logger logger);

// The journal files of a spill file.
std::string JournalPath(const std::string& spillPath);
std::string OldJournalPath(const std::string& spillPath);
// The entries older than memory's that wait for the store (written before the spill file's).
std::string RetryPath(const std::string& spillPath);
// Lines of those files that can never be written (not an entry, or a row the table refuses),
// kept for a person to read.
std::string UnwritablePath(const std::string& spillPath);

// True when the store, not the row, made a write fail: the row is to be written again later.
bool RefusedByStore(const base::Error& err);

struct ReplayOutcome {
  int written = 0;                        // rows written (or found written already)
  int left = 0;                           // lines left in the file
  int unreadable = 0;                     // of which lines that can never be written
  std::optional<base::Error> storeError;  // the store refused a line: it and all after it are left
};
// Writes the lines of a spill or journal file into the table in order, each chained where it is
// written, until the store refuses one; leaves in the file the lines not written. With
// unwritable given, the lines that can never be written are appended there instead of kept.
base::Result<ReplayOutcome> ReplayFile(const base::Context& ctx, db::Pool& write, const std::string& path,
                                       const Logger& logger, const std::string& unwritable = {});

// Writes the entries of a spill file into the table (ReplayFile), keeping each line's time; lines that could not be
// written stay in the file. Returns the number of rows written.
base::Result<int> ReplaySpill(const base::Context& ctx, db::Pool& write, const std::string& spillPath,
                              const Logger& logger);

}  // namespace corvd::audit
