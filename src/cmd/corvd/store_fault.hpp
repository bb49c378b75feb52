#pragma once
// What the daemon and `corvd doctor` tell the user when the store's file cannot be read: which
// file it is, that it is left as it is, and how to start afresh beside it.
#include <string>

namespace corvd::cmd {

// Lines (each indented under a first "corvd: " line) that name the store at path and give the
// commands that move it, and its -wal and -shm files when they are there, aside.
std::string DamagedStoreAdvice(const std::string& path, const std::string& reason);

// The move alone, as one line of shell: "mv <path> <path>.damaged" (and the -wal and -shm
// files present), for a fix field.
std::string MoveStoreAsideCommand(const std::string& path);

}  // namespace corvd::cmd
