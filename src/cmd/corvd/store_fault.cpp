#include "cmd/corvd/store_fault.hpp"

#include "db/store_check.hpp"

namespace corvd::cmd {

std::string MoveStoreAsideCommand(const std::string& path) {
  return db::MoveStoreAsideCommand(path);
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
