#pragma once
// Entry changes over several client and project files, written as one FileBatch: every file or
// none. An operation that also changes the store writes the files inside its transaction
// (CommitWithFiles), so that a store write that fails changes no file.
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "configwriter/file_batch.hpp"
#include "db/db.hpp"

namespace corvd::configwriter {

class PlaceEdits {
 public:
  PlaceEdits();
  ~PlaceEdits();
  PlaceEdits(PlaceEdits&&) noexcept;
  PlaceEdits& operator=(PlaceEdits&&) noexcept;

  // servers[name] = entry in the client's file (as InjectServer writes it).
  void Set(const std::string& client, const std::string& path, const std::string& name, boost::json::object entry);
  // Set, only over the entry that was read there (nullopt: none): an entry changed since, by a
  // save before the write or between a write and its retry, was never part of the decision, and
  // the write stops saying so ("... changed while it was being written; left as it is").
  void SetOver(const std::string& client, const std::string& path, const std::string& name, boost::json::object entry,
               std::optional<boost::json::object> read);
  // Puts an entry back where it stood: right after the member after (nullopt: first; last when
  // the file no longer has it), in text's layout when given (the entry's bytes as they stood),
  // else laid out like its neighbours, its name and value separated by colon when given; the
  // entry as given, not merged with anything.
  void PutBack(const std::string& client, const std::string& path, const std::string& name, boost::json::value entry,
               const std::optional<std::string>& after, std::optional<std::string> text = std::nullopt,
               std::optional<std::string> colon = std::nullopt);
  // Takes the named entry out of the client's file (as RemoveServer does).
  void Remove(const std::string& client, const std::string& path, const std::string& name);
  // After the changes: a project file left holding nothing but an empty servers object is deleted
  // with its ".bak" copy, and then its own folder when empty (never the project folder).
  void DropWhenEmpty(const std::string& client, const std::string& path);
  // Takes over other's changes, after this one's.
  void Append(PlaceEdits&& other);
  bool Empty() const { return edits_.empty(); }
  // The files changed, in the order of their first change, and the clients whose files they are.
  std::vector<std::string> Files() const;
  std::vector<std::string> Clients() const;

  // Writes every change, or none; the error reads "<client>: <cause>" for each edit that failed.
  base::Status Apply();
  // After a successful Apply, before Finish: the name of the batch's journal (empty when no
  // file changed).
  std::string JournalName() const;
  // After a successful Apply: the change is final (a kill no longer undoes it at the next start).
  void Finish();
  // After a successful Apply, before Finish: puts every file back as it was; the error names the
  // files changed by someone else since.
  base::Status Undo();

 private:
  struct Edit {
    std::string client;
    std::string path;
    std::string name;
    FileEdit edit;
    bool mayCreate = false;
  };
  std::vector<Edit> edits_;
  std::unique_ptr<FileBatch> batch_;
};

// One change of the store and of client files together: statements runs in a transaction, then
// the files are written, then the transaction commits. A statement that fails changes no file;
// files that cannot be written roll the transaction back; a commit that fails puts every file back.
// Errors read "store: …" (with what could not be put back, if anything) or "<client>: …".
// The commit is the decision for a kill as well: the transaction records the batch's journal
// (committed_file_batches), so that the next start completes a batch whose change committed and
// puts back one whose change did not.
base::Status CommitWithFiles(const base::Context& ctx, db::DB& database, PlaceEdits& edits,
                             const std::function<base::Status(db::DBTX&)>& statements);

// SettleInterruptedBatches with the store's word on which batches committed; the records of the
// batches it settled go.
void SettleInterruptedBatches(const base::Context& ctx, db::DB& database, const std::vector<std::string>& folders);

}  // namespace corvd::configwriter
