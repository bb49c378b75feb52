#include "db/db.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace corvd::db {

namespace {

// Creates dir and every missing parent with the given mode, as "mkdir -p" does; the error
// names the folder that could not be made ("mkdir /x/y: permission denied").
base::Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::ErrnoError("mkdir " + dir, ENOTDIR));
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator: fine when it is a folder now.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::ErrnoError("mkdir " + dir, err));
  }
  return {};
}

}  // namespace

std::string FileURI(const std::string& path, bool readOnly) {
  std::string uri = "file:";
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
    if (auto r = MakeDirs(dir, 0700); !r) return base::WrapFail("db: create data directory", r.error());
  }

  // Opening a pool does not touch the file; the first connection does.
  auto write = std::make_unique<Pool>(PoolOptions{
      .uri = FileURI(path, false),
      .maxOpen = 1,
      .maxIdleTime = options.maxIdleTime,
      // The pragma script sets the same wait, but only after its journal_mode statement, which
      // can meet another connection's lock (a closing connection checkpoints the file).
      .busyTimeout = std::chrono::milliseconds(5000),
      .connectScript = std::string(kWritePragmas),
      // Take the write lock at BEGIN, so a transaction that reads and then writes waits for
      // another process's writer (busy_timeout) instead of failing half-way.
      .beginStatement = "BEGIN IMMEDIATE",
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
  return std::make_unique<DB>(std::move(read), std::move(write));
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
