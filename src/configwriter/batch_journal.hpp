#pragma once
// The journal of a file batch: what it is about to write, each file's bytes before and after,
// in a file of the data folder's "batches" folder (0600). The file stays locked (flock) while
// its batch lives, so only the journals of processes that died are ever settled.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "configwriter/file_batch.hpp"

namespace corvd::configwriter {

// The data folder's "batches" folder, made (0700) when missing.
base::Result<std::string> JournalFolder();

// The journal's bytes: binary-safe, every field with its length.
std::string EncodeJournal(const std::vector<FileBatch::Change>& changes, bool settleAfter);
struct DecodedJournal {
  std::vector<FileBatch::Change> changes;
  bool settleAfter = false;
};
base::Result<DecodedJournal> DecodeJournal(std::string_view bytes);

// Writes bytes as a new journal in dir (a locked temporary file renamed into place); the
// journal's path and its open, locked descriptor.
base::Result<std::pair<std::string, base::UniqueFd>> WriteJournal(const std::string& dir, std::string_view bytes);
// A journal's name, as its batch is known by elsewhere: its file name without folder or suffix.
std::string JournalName(std::string_view path);

// A journal whose process is gone, locked by this one until Discard or its end.
class OrphanedJournal {
 public:
  std::vector<FileBatch::Change> changes;
  bool after = false;
  std::string Name() const { return JournalName(path_); }
  // Deletes the journal: it is settled.
  void Discard();

 private:
  friend std::vector<OrphanedJournal> TakeOrphanedJournals();
  std::string path_;
  base::UniqueFd lock_;
};
// The journals left by processes that died; half-written ones (no file was touched yet) and
// unreadable ones are deleted.
std::vector<OrphanedJournal> TakeOrphanedJournals();

// The names in a folder (no "." or ".."); empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& dir);

}  // namespace corvd::configwriter
