#pragma once
// Writing several client or project MCP files as one change: every file or none.
//
// A batch collects what is to happen to each file; nothing is touched until Commit. Commit
// locks the files' folders (in path order, so two batches never wait on each other in a
// circle), reads every file, applies its edits in the order they were given (several edits of
// one file compose), and records each changed file's bytes before and after in a journal in
// the daemon's data folder (0600) before the first write. Each file and its ".bak" copy is
// then replaced in one step. When an edit or a write fails, nothing stays changed: the files
// already replaced are put back.
//
// A process killed in the middle leaves its journal. SettleInterruptedBatches, run first at
// the daemon's start, puts every file of it back as it was before the batch (or, for a batch
// whose operation had already recorded its decision, Settle::After or a store commit that
// names the journal, completes it); a file that someone changed since is left alone. No file
// is left half-way and no temporary file stays.
//
// Commit keeps the journal until Finish (or the batch's end), so that an operation whose
// next step fails (its store write) can Undo, and a kill before Finish is settled as well.
#include <sys/types.h>

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "configwriter/config_file.hpp"

namespace corvd::configwriter {

// One file's content while a batch's edits are applied to it.
struct StagedFile {
  const ConfigFile* file = nullptr;
  std::optional<std::string> bytes;  // the content so far; nullopt: the file is (to be) absent
  bool keepBackup = false;           // the bytes before the batch go to the ".bak" copy
  bool dropBackup = false;           // the ".bak" copy is deleted
  // With bytes nullopt: the file's own folder goes too when that leaves it empty (a project
  // folder itself never does).
  bool dropEmptyFolder = false;
  // What is done once the batch has written the file (and not when it writes nothing).
  std::vector<std::function<void()>> onWritten;
};

// An edit of one file. It changes staged.bytes (and the backup flags), or fails the batch.
using FileEdit = std::function<base::Status(StagedFile& staged)>;

class FileBatch {
 public:
  // What a kill in the middle of the batch settles to at the next start.
  enum class Settle { Before, After };
  // What an edit that fails does: fail the whole batch (nothing is written), or leave its file
  // out and write the others (for work that is recomputed every time, like the project sync).
  enum class OnEditFailure { FailAll, SkipFile };

  explicit FileBatch(Settle settle = Settle::Before, OnEditFailure onEditFailure = OnEditFailure::FailAll);
  ~FileBatch();
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;

  // The edits. label, when not empty, names the edit in errors ("cursor: configwriter: ...").
  //
  // servers[name] = entry in a client's file, under InjectServer's rules (writer.hpp): a
  // display-only client is left alone, a missing file is made with its folder, the file's
  // bytes before the batch go to its ".bak" copy.
  void InjectServer(const std::string& configPath, const std::string& name, const std::string& clientID,
                    const boost::json::object& entry, std::string label = "");
  // The named entry taken out, under RemoveServer's rules (nothing to take out: no change).
  void RemoveServer(const std::string& configPath, const std::string& name, const std::string& clientID,
                    std::string label = "");
  // The ".bak" copy put back in place of the file, and the copy deleted (RestoreDirect).
  void RestoreBackup(const std::string& configPath, std::string label = "");
  // Any other edit of one file; mayCreate: the edit may make a file that does not exist (its
  // folders are then made too).
  void Edit(const ConfigFile& file, FileEdit edit, bool mayCreate, std::string label = "");

  bool Empty() const { return edits_.empty(); }

  // Applies every edit and replaces every file that changed, or none. The error joins each
  // failed edit's "label: reason" with "; " (with OnEditFailure::SkipFile the other files are
  // written all the same); after a failed write it is that write's error (every file then put
  // back). Each file is replaced only while it still holds the bytes that were read: a file saved
  // by someone else in between puts every file back, and the batch is read and edited again
  // over that save (a few times, then it stops and says so). The journal is written before the
  // first file, also for one file.
  base::Status Commit();
  // What failed in the last Commit, in edit order: each failed edit (the file, the edit's label
  // and its error), or the write that failed.
  struct Failure {
    std::string path, label, message;
  };
  const std::vector<Failure>& Failures() const { return failed_; }
  // The files the last Commit changed, in edit order.
  std::vector<std::string> ChangedPaths() const;

  // The name of the journal the last Commit wrote and keeps until Finish or Undo; empty when
  // it wrote none (no file changed).
  std::string JournalName() const;
  // The operation is done: the journal goes, and a kill no longer undoes the files.
  void Finish();
  // After Commit, before Finish: puts every changed file back as it was before the batch. A
  // file changed by someone else since is left as it is and named in the error.
  base::Status Undo();

  // One recorded change of a file or of its ".bak" copy.
  struct Change {
    ConfigFile file;
    bool backup = false;
    std::optional<std::string> before, after;
    mode_t mode = 0;  // the file's mode before (0: it did not exist)
  };

 private:
  struct PendingEdit {
    ConfigFile file;
    FileEdit edit;
    bool mayCreate = false;
    std::string label;
  };
  class Journal;
  // One reading, editing and writing of every file; raced: a file was saved by someone else
  // between its reading and its replacing (every file is then put back).
  base::Status CommitOnce(const std::vector<PendingEdit>& edits, bool& raced);

  Settle settle_;
  OnEditFailure onEditFailure_;
  std::vector<PendingEdit> edits_;
  std::vector<Change> done_;  // what Commit wrote, in order
  std::vector<Failure> failed_;
  std::unique_ptr<Journal> journal_;
};

// Whether the operation of the named journal's batch is known to have committed.
using BatchCommitted = std::function<bool(std::string_view journal)>;

// Settles the batches of processes that died in the middle of one (see above) and removes the
// temporary files (".corvd-rewrite-*") that a death while writing leaves beside client files:
// in the folders of the settled batches' files, of every client's candidate files and in
// folders. A batch that committed (by its own mark or by committed) is completed, any other put
// back. Logs what it did; the names of the journals settled and deleted.
std::vector<std::string> SettleInterruptedBatches(const std::vector<std::string>& folders = {},
                                                  const BatchCommitted& committed = {});
// Removes ".corvd-rewrite-*" files in each folder (under its lock, so a writer's file in use
// is never taken).
void RemoveLeftoverTemporaries(const std::vector<std::string>& folders);

}  // namespace corvd::configwriter
