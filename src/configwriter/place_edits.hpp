#pragma once
// Entry changes over several client and project files, written as one: every file is read
// before the first write, and a failure on any file puts every file already written back as it
// was (its bytes, or its absence). Callers that also change the store write the files inside
// their transaction and undo them when the commit fails.
#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace corvd::configwriter {

class PlaceEdits {
 public:
  // servers[name] = entry in the client's file (as InjectServer writes it).
  void Set(const std::string& client, const std::string& path, const std::string& name, boost::json::object entry);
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

  // Writes every change. On failure every file is as it was and the error reads
  // "<client>: <cause>" for the edit that failed.
  base::Status Apply();
  // After a successful Apply: puts every file back as it was; the paths that could not be.
  std::vector<std::string> Undo();

 private:
  struct Edit {
    std::string client;
    std::string path;
    std::string name;
    std::optional<boost::json::object> entry;  // nullopt: remove
    bool dropWhenEmpty = false;                 // no entry change: the file goes when empty
  };
  struct Before {
    std::string path;
    std::optional<std::string> bytes;  // nullopt: the file did not exist
  };
  std::vector<Edit> edits_;
  std::vector<Before> before_;
};

// One change of the store and of client files together: statements runs in a transaction, then
// the files are written, then the transaction commits. A statement that fails changes no file;
// files that cannot be written roll the transaction back; a commit that fails puts every file back.
// Errors read "store: …" (with what could not be put back, if anything) or "<client>: …".
base::Status CommitWithFiles(const base::Context& ctx, db::DB& database, PlaceEdits& edits,
                             const std::function<base::Status(db::DBTX&)>& statements);

}  // namespace corvd::configwriter
