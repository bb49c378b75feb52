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
//
// A write the store refuses (another process holding its write lock past the busy timeout, a
// full disk, a read-only file) loses nothing: the entries wait, in order, in memory (and past a
// memory bound in the spill file) and are written, chained where they are written, as soon as
// the store takes writes again; a later entry is never written before one that waits. Waiting()
// says how many wait and why. Only an entry that neither memory nor the spill file can hold is
// dropped, and it is logged and counted.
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
  // Without force it does not try again within a second of a refusal.
  bool drain(bool force);
  // Writes the spill file's entries that wait for the store (the retry file first); false when
  // the store refused one.
  bool replayBacklog();
  // Writes the first n waiting entries in one transaction, or nothing when the store refuses.
  base::Status writeRows(std::size_t n);
  // Moves every waiting entry to the spill file (the memory bound is passed, or the flush task
  // ends); an entry the spill file does not take is dropped and counted.
  void spillWaiting(std::string_view why);
  void storeRefused(const base::Error& err);
  void storeTakesWrites();
  void publishWaiting();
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

  // An entry taken from the queue and not written yet. Once the store has refused it, its row
  // carries the time it was taken rather than the time the store took it at last.
  struct Held {
    AuditEntry entry;
    std::chrono::system_clock::time_point at;
    bool refused = false;
  };
  // Entries the store refused (flush task only), oldest first, and their approximate size.
  std::deque<Held> waiting_;
  std::size_t waitingBytes_ = 0;
  std::size_t waitingLimit_ = kWaitingMemoryBytes;
  // The spill and retry files hold entries older than waiting_ (flush task only).
  bool backlog_ = false;
  bool refusing_ = false;
  // refusing_ for the request threads, and whether one of them spilled an entry (a full queue)
  // while the store refused: the spill file then holds entries to write once it takes writes.
  std::atomic<bool> refusingNow_{false};
  std::atomic<bool> spilledWhileRefusing_{false};
  std::chrono::steady_clock::time_point lastRefusal_{};
  std::atomic<int64_t> waitingCount_{0};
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

// Opens (creating with mode 0600) the spill file for appending, first writing into the table
// the entries an earlier engine spilled or journaled there, and makes a queue of queueSize
// places. The journal is spillPath + ".journal" (and ".journal.old" while rotated). write may
// be null (nothing is written then). Fails with the spill file's open error.
base::Result<std::unique_ptr<AuditEngine>> NewAuditEngine(db::Pool* write, std::string spillPath, std::size_t queueSize,
                                                          Logger logger);

// The journal files of a spill file.
std::string JournalPath(const std::string& spillPath);
std::string OldJournalPath(const std::string& spillPath);
// The spill file's entries being written while the engine runs (older than the spill file's).
std::string RetryPath(const std::string& spillPath);

// True when the store, not the row, made a write fail: the row is to be written again later.
bool RefusedByStore(const base::Error& err);

struct ReplayOutcome {
  int written = 0;                        // rows written (or found written already)
  int left = 0;                           // lines left in the file
  int unreadable = 0;                     // of which lines that can never be written
  std::optional<base::Error> storeError;  // the store refused a line: it and all after it are left
};
// Writes the lines of a spill or journal file into the table in order, each chained where it is
// written, until the store refuses one; leaves in the file the lines not written.
base::Result<ReplayOutcome> ReplayFile(const base::Context& ctx, db::Pool& write, const std::string& path,
                                       const Logger& logger);

// Writes the entries of a spill file into the table (ReplayFile), keeping the time each was
// spilled; lines that could not be written stay in the file. Returns the number of rows written.
base::Result<int> ReplaySpill(const base::Context& ctx, db::Pool& write, const std::string& spillPath,
                              const Logger& logger);

}  // namespace corvd::audit
