#include "cmd/corvd/store_fault.hpp"

#include <filesystem>
#include <system_error>

namespace corvd::cmd {

std::string MoveStoreAsideCommand(const std::string& path) {
  std::string cmd = "mv " + path + " " + path + ".damaged";
  // A write-ahead log left beside a new store would be read into it.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ec;
    if (!std::filesystem::exists(path + suffix, ec)) continue;
    cmd.append(" && mv ").append(path).append(suffix).append(" ").append(path).append(".damaged").append(suffix);
  }
  return cmd;
}

std::string DamagedStoreAdvice(const std::string& path, const std::string& reason) {
  return "corvd: the store " + path + " cannot be read (" + reason +
         "); it is left as it is.\n"
         "       To start afresh with an empty store, move it aside (keep the copy to recover from):\n"
         "         " +
         MoveStoreAsideCommand(path) +
         "\n"
         "       Then run: corvd serve";
}

}  // namespace corvd::cmd
