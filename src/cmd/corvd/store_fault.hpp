#pragma once
// What the daemon, `corvd doctor` and every command that opens the store tell the user when the
// store's file cannot be used: which file it is, that it is left as it is, and the way out.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

// Lines (each indented under a first "corvd: " line) that name the store at path and give the
// commands that move it, and its -wal, -shm and mark files when they are there, aside.
std::string DamagedStoreAdvice(const std::string& path, const std::string& reason);

// The move alone, as one line of shell: "mv <path> <path>.damaged" (and the -wal, -shm and mark
// files present), for a fix field.
std::string MoveStoreAsideCommand(const std::string& path);

struct StoreUse {
  db::OpenOptions options;
  // Bring the schema up to date after opening (the daemon, the guard, the vault's commands).
  bool migrate = false;
};

// The one opening of the store by every process of corvd: a store another process found damaged
// (its mark), one newer than this corvd and one whose file is damaged are refused before
// anything is written, and a log beside it that is not its own is kept apart. The error is what
// to tell the user: what was found, the file, and the way out.
base::Result<std::unique_ptr<db::DB>> OpenStore(const base::Context& ctx, const std::string& path, StoreUse use = {});

}  // namespace corvd::cmd
