/*
 * Builds the one mutex on first call and shares it.
 */
#include "configwriter/project_files_lock.hpp"

namespace corvd::configwriter {

std::mutex& ProjectFilesLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace corvd::configwriter
