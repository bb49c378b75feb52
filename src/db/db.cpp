#include "db/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "db/store_check.hpp"
#include "db/store_log.hpp"
#include "db/store_mark.hpp"

namespace corvd::db {

std::string FileURI(const std::string& path, bool readOnly) {
  // An empty authority before an absolute path, so that a path spelt with a leading "//" is not
  // read as a host.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  if (readOnly) uri += "?mode=ro";
  return uri;
}

base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const std::string& path, OpenOptions options) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto r = base::MkdirAll(dir, 0700); !r) return base::WrapFail("db: create data directory", r.error());
  }

  // Nothing opens a damaged store for writing: the write connection's first statement would
  // replay its write-ahead log and its close would fold the log into the file and delete it.
  // What is checked here costs the same for any size of store: the file's form, its header and
  // its schema. The pages are read as they are used, and a damaged one met by any connection
  // stops the writes (StoreHealth); reading all of them is for a later, or a wary, check.
  // What another process found stands until its way out is taken.
  if (auto refused = ReadRefusedMark(path))
    return std::unexpected(base::Error("db: " + RefusedStoreMessage(path, *refused), base::ErrorKind::Unavailable));
  ClearStaleRefusedMark(path);
  // A log that is not this file's is never read, let alone folded in.
  auto apart = KeepForeignLogApart(path);
  if (!apart) return base::WrapFail("db", apart.error());
  if (!apart->empty()) base::log::Line(*apart);

  auto health = std::make_shared<StoreHealth>();
  auto check = options.checkEveryPage ? CheckStoreIntact(path, ctx) : CheckStoreOpens(path);
  if (!check) {
    // What the opening's own check finds, every opening finds again; damage deeper in is marked.
    if (std::string damage = StoreDamage(check.error()); !damage.empty() && options.checkEveryPage)
      if (auto marked = WriteRefusedMark(path, {.reason = damage}); !marked)
        base::log::Printf("corvd: cannot mark the store {} damaged (non-fatal): {}", path, marked.error().Message());
    return base::WrapFail("db: check store", check.error());
  }
  if (options.checkEveryPage) health->Set(StoreHealth::State::Intact);
  if (options.newestSchema > 0)
    if (auto newer = CheckStoreNotNewer(path, options.newestSchema); !newer) return base::WrapFail("db", newer.error());
  if (auto writable = CheckStoreWritable(path); !writable) return base::WrapFail("db", writable.error());
  // Whatever connection meets damage from here on, every later opening hears of it.
  health->OnDamage([path](const std::string& what) {
    std::string damage = StoreDamage(base::Error(what));
    if (auto marked = WriteRefusedMark(path, {.reason = damage.empty() ? what : damage}); !marked)
      base::log::Printf("corvd: cannot mark the store {} damaged (non-fatal): {}", path, marked.error().Message());
  });

  // The file holds the user's state: create it owner-only before SQLite does (which would use
  // 0644); its journal files take the same mode from it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);

  // Opening a pool does not touch the file; the first connection does.
  auto write = std::make_unique<Pool>(PoolOptions{
      .uri = FileURI(path, false),
      .maxOpen = 1,
      .maxIdleTime = options.maxIdleTime,
      // The pragma script sets the same wait, but only after its journal_mode statement, which
      // can meet another connection's lock (a closing connection checkpoints the file).
      .busyTimeout = kBusyTimeout,
      .connectScript = std::string(kWritePragmas),
      // Take the write lock at BEGIN, so a transaction that reads and then writes waits for
      // another process's writer (busy_timeout) instead of failing half-way.
      .beginStatement = "BEGIN IMMEDIATE",
      .health = health,
      .writes = true,
  });
  // The first connection runs the pragmas and creates the file with the WAL journal.
  if (auto r = write->Ping(ctx); !r) {
    (void)write->Close();
    return base::WrapFail("db: apply WAL pragmas", r.error());
  }

  auto read = std::make_unique<Pool>(PoolOptions{
      .uri = FileURI(path, true),
      .maxOpen = options.maxReadConns,
      .maxIdleTime = options.maxIdleTime,
      // Readers wait too: after an idle spell closed every connection, the first ones to open
      // again meet the lock of the one that rebuilds the log's index.
      .busyTimeout = kBusyTimeout,
      .health = health,
      // A read-only connection that closes last cannot fold the log into the file or delete it:
      // the writer is opened once more and closes after them, as it does after its own writes.
      .afterLastIdleClose =
          [w = write.get(), health] {
            if (!health->Damaged() && w->GetStats().open == 0) (void)w->Ping(base::Context::Background());
          },
  });

  if (auto r = write->Ping(ctx); !r) {
    (void)write->Close();
    (void)read->Close();
    return base::WrapFail("db: ping write pool", r.error());
  }
  if (auto r = read->Ping(ctx); !r) {
    (void)write->Close();
    (void)read->Close();
    return base::WrapFail("db: ping read pool", r.error());
  }
  // A log written from here on names this file (its first page's stamp); a store another process
  // holds the write lock of is not waited for, and its log keeps the stamp it has.
  (void)StampStore(path);
  return std::make_unique<DB>(std::move(read), std::move(write), std::move(health), path);
}

base::Status CloseInOrder(const std::function<base::Status()>& closeWrite,
                          const std::function<base::Status()>& closeRead) {
  auto w = closeWrite();
  auto r = closeRead();
  if (!w) return base::WrapFail("db: close write pool", w.error());
  if (!r) return base::WrapFail("db: close read pool", r.error());
  return {};
}

base::Status DB::Close() {
  return CloseInOrder([this] { return write_->Close(); }, [this] { return read_->Close(); });
}

}  // namespace corvd::db
