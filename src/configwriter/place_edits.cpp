/*
 * Queues entry changes to client config files as closures and later runs them as one FileBatch, so
 * queueing itself touches no file. Apply hands the queue to a new batch and commits it, after
 * which the caller ends with Finish or Undo. CommitWithFiles ties this to a store transaction in a
 * fixed order: statements, files, journal record, commit, Finish. SettleInterruptedBatches uses
 * that journal record to decide the fate of batches that were cut short.
 */
#include "configwriter/place_edits.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/entry_edits.hpp"
#include "configwriter/entry_layouts.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_file_batches.hpp"
#include "db/tx.hpp"
#include "discovery/descriptor_registry.hpp"

namespace corvd::configwriter {
PlaceEdits::PlaceEdits() = default;
PlaceEdits::~PlaceEdits() = default;
PlaceEdits::PlaceEdits(PlaceEdits&&) noexcept = default;
PlaceEdits& PlaceEdits::operator=(PlaceEdits&&) noexcept = default;

// The closure owns copies of its arguments and does not move entry out when it runs, so it can run
// again with the same result.
void PlaceEdits::Set(const std::string& client, const std::string& path, const std::string& name,
                     boost::json::object entry) {
  edits_.push_back(
      {client, path, name,
       [client, name, entry = std::move(entry)](StagedFile& staged) { return InjectInto(staged, name, client, entry); },
       true});
}

namespace {

// The named entry of the staged file as it is now; nullopt when there is none (or it is no object).
base::Result<std::optional<boost::json::object>> EntryNow(const StagedFile& staged, const std::string& client,
                                                          const std::string& name) {
  using Found = std::optional<boost::json::object>;
  // A missing file, servers object or name, and a value that is no object, all count as "no
  // entry"; only text that cannot be parsed is an error.
  if (!staged.bytes) return Found();
  auto doc = Document::Parse(*staged.bytes, CommentsAllowed(client));
  if (!doc) return base::WrapFail("configwriter: unmarshal config", doc.error());
  const boost::json::object* servers = doc->ObjectAt(ServersPath(client));
  if (servers == nullptr) return Found();
  const auto* v = servers->if_contains(name);
  if (v == nullptr || !v->is_object()) return Found();
  return Found(v->get_object());
}

}  // namespace

void PlaceEdits::SetOver(const std::string& client, const std::string& path, const std::string& name,
                         boost::json::object entry, std::optional<boost::json::object> read) {
  auto edit = [client, name, entry = std::move(entry), read = std::move(read)](StagedFile& staged) -> base::Status {
    auto now = EntryNow(staged, client, name);
    if (!now) return std::unexpected(now.error());
    // now holds a result around an optional, so nullopt on both sides is equal and means that
    // there was no entry then and there is none now. Objects compare by content, so reordered
    // members or new spacing do not count as a change.
    if (*now != read)
      return base::Fail(
          fmt::format("configwriter: the entry {} in {} changed while it was being written; left as it is",
                      base::Quote(name), staged.file->path));
    return InjectInto(staged, name, client, entry);
  };
  edits_.push_back({client, path, name, std::move(edit), true});
}

void PlaceEdits::PutBack(const std::string& client, const std::string& path, const std::string& name,
                         boost::json::value entry, const std::optional<std::string>& after,
                         std::optional<std::string> text, std::optional<std::string> colon) {
  MemberPlacement place;
  place.after = after.value_or("");
  place.layout = std::move(text);
  place.colon = std::move(colon);
  auto edit = [client, name, entry = std::move(entry), place = std::move(place)](StagedFile& staged) -> base::Status {
    // A missing file is treated as an empty object, so the entry can be put back even when the
    // file is gone.
    const std::string content = staged.bytes.value_or("{}");
    auto doc = Document::Parse(content, CommentsAllowed(client));
    if (!doc) return base::WrapFail("configwriter: unmarshal config", doc.error());
    // Each run fills in its own copy; the captured placement stays as the caller gave it.
    MemberPlacement at = place;
    // This path is the key path to the servers object and hides the parameter of the same name;
    // the file's path is staged.file->path.
    const std::vector<std::string> path = ServersPath(client);
    if (!at.layout && entry.is_object() && !IsGatewayEntry(entry.get_object())) {
      // The user's own entry given back after a move: as they wrote it, from the layout kept
      // when ours replaced it.
      const std::string& file = staged.file->path;
      if (auto kept = RecallLayout(file, path, name)) {
        at.layout = kept->layout;
        at.htmlEscapes = kept->htmlEscapes;
        at.asciiOnly = kept->asciiOnly;
        at.escapes = kept->escapes;
        // A colon given by the caller wins over the kept one.
        if (!at.colon) at.colon = kept->colon;
      }
      // Queued rather than done here, because this edit only stages bytes: forgetting the layout
      // now would lose it if the file were then not written.
      staged.onWritten.push_back([file, path, name] { ForgetLayout(file, path, name); });
    }
    // Looked up for every entry, gateway entries included, unlike the layout above.
    if (auto frame = RecallAloneFrame(staged.file->path, path, name)) {
      at.alone = std::move(*frame);
      staged.onWritten.push_back([file = staged.file->path, path, name] { ForgetAloneFrame(file, path, name); });
    }
    if (auto st = doc->Set(path, name, entry, at); !st)
      return base::WrapFail("configwriter: marshal config", st.error());
    // "{}" is two bytes long, so a file that was missing or held just that does not ask for a
    // backup.
    if (content.size() > 2) staged.keepBackup = true;
    staged.bytes = doc->Text();
    return {};
  };
  edits_.push_back({client, path, name, std::move(edit), true});
}

void PlaceEdits::Remove(const std::string& client, const std::string& path, const std::string& name) {
  // The final false is mayCreate: a removal gives no reason to create a missing file.
  edits_.push_back(
      {client, path, name, [client, name](StagedFile& staged) { return RemoveFrom(staged, name, client); }, false});
}

void PlaceEdits::DropWhenEmpty(const std::string& client, const std::string& path) {
  auto edit = [client](StagedFile& staged) -> base::Status {
    if (!staged.file->InProject() || !staged.bytes) return {};
    auto doc = Document::Parse(*staged.bytes, CommentsAllowed(client));
    // Text that cannot be parsed is left alone without an error. `{"mcpServers":{}}` passes this
    // test and the next, whereas a second root member keeps the file.
    if (!doc || doc->Root().size() != 1) return {};
    const boost::json::object* servers = doc->ObjectAt(ServersPath(client));
    if (servers == nullptr || !servers->empty()) return {};
    staged.bytes.reset();
    staged.keepBackup = false;
    staged.dropBackup = true;
    staged.dropEmptyFolder = true;
    return {};
  };
  edits_.push_back({client, path, "", std::move(edit), false});
}

void PlaceEdits::Append(PlaceEdits&& other) {
  for (auto& e : other.edits_) edits_.push_back(std::move(e));
  // The moved-from edits must go, or other would still report changes and could apply hollow ones.
  other.edits_.clear();
}

// The linear search keeps the order of first use, which a sorted set would lose. Paths of
// display-only clients are listed too, since Apply is what filters them.
std::vector<std::string> PlaceEdits::Files() const {
  std::vector<std::string> out;
  for (const auto& e : edits_)
    if (std::find(out.begin(), out.end(), e.path) == out.end()) out.push_back(e.path);
  return out;
}

std::vector<std::string> PlaceEdits::Clients() const {
  std::vector<std::string> out;
  for (const auto& e : edits_)
    if (std::find(out.begin(), out.end(), e.client) == out.end()) out.push_back(e.client);
  return out;
}

base::Status PlaceEdits::Apply() {
  // A new batch replaces the former one, so JournalName, Finish and Undo speak for the latest
  // Apply. The queue is copied from, not emptied: a second Apply runs every edit again.
  batch_ = std::make_unique<FileBatch>();
  for (const auto& e : edits_) {
    // A display-only client's files are never written.
    if (auto d = discovery::GetDescriptor(e.client); d && !d->IsWritable()) continue;
    // A project folder is the user's (often a repository): no ".bak" copy is left in it.
    auto edit = [inner = e.edit](StagedFile& staged) -> base::Status {
      // The inner edit goes first because it may ask for a backup itself, as PutBack does; the
      // project rule has to have the last word.
      auto st = inner(staged);
      if (staged.file->InProject()) staged.keepBackup = false;
      return st;
    };
    batch_->Edit(ClassifyConfigFile(e.path), std::move(edit), e.mayCreate, e.client);
  }
  return batch_->Commit();
}

std::string PlaceEdits::JournalName() const {
  return batch_ ? batch_->JournalName() : std::string();
}

void PlaceEdits::Finish() {
  if (batch_) batch_->Finish();
}

base::Status PlaceEdits::Undo() {
  // Without an Apply there is nothing to put back, which counts as success.
  if (!batch_) return {};
  return batch_->Undo();
}

namespace {

// The journal is gone: its record goes too. A record left behind names no journal: harmless.
void ForgetBatch(const base::Context& ctx, db::DB& database, const std::string& journal) {
  if (auto st = db::FileBatchQueries(database.Write()).DeleteCommittedFileBatch(ctx, journal); !st)
    base::log::Printf("configwriter: forget the file change {}: {}", journal, st.error().Message());
}

}  // namespace

base::Status CommitWithFiles(const base::Context& ctx, db::DB& database, PlaceEdits& edits,
                             const std::function<base::Status(db::DBTX&)>& statements) {
  auto tx = database.Write().BeginTx(ctx);
  if (!tx) return base::WrapFail("store: begin transaction", tx.error());
  if (auto st = statements(**tx); !st) {
    // The prefix is added only when absent, so a message does not read "store: store: ".
    const std::string why = st.error().Message();
    return base::Fail(why.starts_with("store: ") ? why : "store: " + why);
  }
  if (auto st = edits.Apply(); !st) return st;  // the transaction rolls back
  // The files are written; from here a failure puts them back.
  auto putBack = [&edits](std::string why) {
    // Undo works only before Finish, so this lambda serves the two failures that can come between
    // Apply and Finish. If Undo fails as well, its message joins the first cause.
    if (auto back = edits.Undo(); !back) {
      why += "; " + back.error().Message();
    } else {
      why += "; client files left as they were";
    }
    return base::Fail(std::move(why));
  };
  // Recorded in the change's own transaction: a kill before Finish is settled to whichever side
  // the store took.
  const std::string journal = edits.JournalName();
  // An empty name means that no file changed, so there is nothing to record.
  if (!journal.empty()) {
    if (auto st = db::FileBatchQueries(**tx).InsertCommittedFileBatch(ctx, journal); !st)
      return putBack("store: record the file change: " + st.error().Message());
  }
  if (auto st = (*tx)->Commit(); !st) return putBack("store: commit: " + st.error().Message());
  // Finish comes before the record is deleted. The other way round, a kill in between would leave
  // a journal without its record, and the next start would put back files whose store change had
  // committed.
  edits.Finish();
  if (!journal.empty()) ForgetBatch(ctx, database, journal);
  return {};
}

void SettleInterruptedBatches(const base::Context& ctx, db::DB& database, const std::vector<std::string>& folders) {
  auto committed = [&](std::string_view journal) {
    // A failed query is answered as "not committed", so that batch's files are put back.
    auto yes = db::FileBatchQueries(database.Read()).IsFileBatchCommitted(ctx, journal);
    if (!yes) {
      base::log::Printf("configwriter: whether the file change {} committed: {}; put back", journal,
                        yes.error().Message());
      return false;
    }
    return *yes;
  };
  // This calls the overload that takes folders and a callback, not itself. It returns the journals
  // it settled, and only their records are deleted.
  for (const auto& journal : SettleInterruptedBatches(folders, committed)) ForgetBatch(ctx, database, journal);
}

}  // namespace corvd::configwriter
