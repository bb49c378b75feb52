#include "configwriter/file_batch.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/atomic_write.hpp"
#include "configwriter/batch_journal.hpp"
#include "configwriter/entry_edits.hpp"
#include "configwriter/write_pause.hpp"
#include "discovery/descriptor_registry.hpp"

namespace corvd::configwriter {
namespace {

using Change = FileBatch::Change;

std::string Labelled(const std::string& label, const std::string& message) {
  return label.empty() ? message : label + ": " + message;
}

// The current bytes of the file or of its copy; nullopt when absent.
base::Result<std::optional<std::string>> Current(const ConfigFile& f, bool backup) {
  return backup ? ReadConfigBackup(f) : ReadConfigFile(f);
}

// Replaces the file (or its copy) with bytes; with from, only while the file still holds those
// bytes (an error of kind Busy otherwise).
base::Status Put(const ConfigFile& f, bool backup, const std::optional<std::string>& bytes, mode_t mode,
                 const std::optional<std::string>* from = nullptr) {
  if (backup) {
    if (bytes) return WriteConfigBackup(f, *bytes);
    RemoveConfigBackup(f);
    return {};
  }
  return bytes ? WriteConfigFile(f, *bytes, mode, from) : RemoveConfigFile(f, from);
}

// How many times a batch whose file was saved by someone else while it ran is read and edited
// again before it gives up.
constexpr int kAttempts = 4;

// Holds the folder locks of a set of files, taken in path order.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<const ConfigFile*>& files) {
    std::set<std::string> folders;
    for (const auto* f : files)
      if (!f->path.empty())
        for (auto& dir : WriteFolders(*f)) folders.insert(std::move(dir));
    for (const auto& dir : folders) locks_.push_back(LockFolder(dir));
  }

 private:
  std::vector<base::UniqueFd> locks_;
};

// Moves one recorded change to the side given (true: its bytes after; false: before). A file
// found at neither side was changed by someone else: it is left and reported.
enum class Moved { Done, AlreadyThere, ChangedSince };
base::Result<Moved> MoveTo(const Change& c, bool toAfter) {
  auto now = Current(c.file, c.backup);
  if (!now) return std::unexpected(now.error());
  const auto& want = toAfter ? c.after : c.before;
  const auto& other = toAfter ? c.before : c.after;
  if (*now == want) return Moved::AlreadyThere;
  if (*now != other) return Moved::ChangedSince;
  if (auto st = Put(c.file, c.backup, want, c.mode, c.backup ? nullptr : &other); !st) {
    if (st.error().Is(base::ErrorKind::Busy)) return Moved::ChangedSince;
    return std::unexpected(st.error());
  }
  return Moved::Done;
}

// Removes the folder of a deleted project file when nothing else is left in it; never the
// project folder itself. An undo makes it again (WriteConfigFile makes missing folders).
void DropEmptyFolder(const ConfigFile& f) {
  if (!f.InProject()) return;
  const std::string folder = base::Dir(f.path);
  std::error_code ec;
  if (std::filesystem::weakly_canonical(folder, ec) == std::filesystem::weakly_canonical(f.projectRoot, ec)) return;
  (void)::rmdir(folder.c_str());
}

std::string NameOf(const Change& c) {
  return c.backup ? c.file.path + ".bak" : c.file.path;
}

// Puts changes back (last first, or completes them first to last); the names of the files
// that could not be moved, and whether any failed for a reason worth trying again.
struct Settled {
  std::vector<std::string> changedSince;
  std::vector<std::string> failed;
};
Settled MoveAll(const std::vector<Change>& changes, bool toAfter) {
  Settled out;
  std::vector<const ConfigFile*> files;
  files.reserve(changes.size());
  for (const auto& c : changes) files.push_back(&c.file);
  FolderLocks locks(files);
  auto one = [&](const Change& c) {
    auto moved = MoveTo(c, toAfter);
    if (!moved) {
      base::log::Printf("configwriter: put {} back: {}", NameOf(c), moved.error().Message());
      out.failed.push_back(NameOf(c));
    } else if (*moved == Moved::ChangedSince && !c.backup) {
      out.changedSince.push_back(NameOf(c));
    }
  };
  if (toAfter) {
    for (const auto& c : changes) one(c);
  } else {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) one(*it);
  }
  return out;
}

}  // namespace

// The batch's journal: a file in the data folder's "batches" folder, locked for as long as the
// batch lives, so that a start settles only the journals of processes that died.
class FileBatch::Journal {
 public:
  static base::Result<std::unique_ptr<Journal>> Write(const std::vector<Change>& changes, Settle settle) {
    auto dir = JournalFolder();
    if (!dir) return std::unexpected(dir.error());
    auto file = WriteJournal(*dir, EncodeJournal(changes, settle == Settle::After));
    if (!file) return std::unexpected(file.error());
    auto j = std::unique_ptr<Journal>(new Journal());
    j->path_ = std::move(file->first);
    j->fd_ = std::move(file->second);
    return j;
  }
  ~Journal() {
    if (!keep_) ::unlink(path_.c_str());
  }
  // Left for the next start to settle.
  void Keep() { keep_ = true; }
  std::string Name() const { return configwriter::JournalName(path_); }

 private:
  Journal() = default;
  std::string path_;
  base::UniqueFd fd_;
  bool keep_ = false;
};

FileBatch::FileBatch(Settle settle, OnEditFailure onEditFailure) : settle_(settle), onEditFailure_(onEditFailure) {}

FileBatch::~FileBatch() {
  Finish();
}

void FileBatch::InjectServer(const std::string& configPath, const std::string& name, const std::string& clientID,
                             const boost::json::object& entry, std::string label) {
  if (auto d = discovery::GetDescriptor(clientID); d && !d->IsWritable()) return;
  if (configPath.empty()) {
    const std::string why =
        fmt::format("configwriter: inject server {}: empty config path — no client config detected", base::Quote(name));
    Edit(
        ConfigFile{}, [why](StagedFile&) -> base::Status { return base::Fail(why); }, false, std::move(label));
    return;
  }
  Edit(
      ClassifyConfigFile(configPath),
      [name, clientID, entry](StagedFile& s) { return InjectInto(s, name, clientID, entry); }, true, std::move(label));
}

void FileBatch::RemoveServer(const std::string& configPath, const std::string& name, const std::string& clientID,
                             std::string label) {
  if (configPath.empty()) return;
  Edit(
      ClassifyConfigFile(configPath), [name, clientID](StagedFile& s) { return RemoveFrom(s, name, clientID); }, false,
      std::move(label));
}

void FileBatch::RestoreBackup(const std::string& configPath, std::string label) {
  Edit(ClassifyConfigFile(configPath), RestoreFromBackup, true, std::move(label));
}

void FileBatch::Edit(const ConfigFile& file, FileEdit edit, bool mayCreate, std::string label) {
  edits_.push_back({file, std::move(edit), mayCreate, std::move(label)});
}

std::vector<std::string> FileBatch::ChangedPaths() const {
  std::vector<std::string> out;
  for (const auto& c : done_)
    if (!c.backup && std::find(out.begin(), out.end(), c.file.path) == out.end()) out.push_back(c.file.path);
  return out;
}

base::Status FileBatch::Commit() {
  const std::vector<PendingEdit> edits = std::move(edits_);
  edits_.clear();
  // A file saved by someone else between its reading and its replacing: every file goes back,
  // and the batch is read and edited again over what was saved.
  for (int attempt = 1;; ++attempt) {
    bool raced = false;
    auto st = CommitOnce(edits, raced);
    if (!raced) return st;
    if (attempt == kAttempts) {
      return base::WrapFail("configwriter: the file kept changing while it was being written; left as it is",
                            st.error());
    }
    base::log::Printf("{}; read again", st.error().Message());
  }
}

base::Status FileBatch::CommitOnce(const std::vector<PendingEdit>& edits, bool& raced) {
  failed_.clear();
  done_.clear();
  // One staged file per path, in the order of its first edit.
  struct Slot {
    ConfigFile file;
    std::vector<const PendingEdit*> edits;
    bool mayCreate = false;
  };
  std::vector<Slot> slots;
  for (const auto& e : edits) {
    auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
      return s.file.path == e.file.path && s.file.projectRoot == e.file.projectRoot;
    });
    if (it == slots.end()) it = slots.insert(slots.end(), Slot{e.file, {}, false});
    it->edits.push_back(&e);
    it->mayCreate = it->mayCreate || e.mayCreate;
  }

  // Folders a new file needs are made first, so that they can be locked; undone on failure.
  std::vector<std::string> made;
  auto unmake = [&made] {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
  };
  for (const auto& s : slots) {
    if (!s.mayCreate || s.file.path.empty()) continue;
    auto missing = MissingFolders(s.file);
    if (missing.empty()) continue;
    if (auto st = base::MkdirAll(missing.back(), 0700); !st) {
      // The edit itself reports it when it writes.
      continue;
    }
    made.insert(made.end(), missing.begin(), missing.end());
  }

  std::vector<const ConfigFile*> files;
  std::map<std::string, std::string> labelOf;
  for (const auto& s : slots) {
    files.push_back(&s.file);
    labelOf.emplace(s.file.path, s.edits.front()->label);
  }
  std::vector<Change> changes;
  std::vector<const ConfigFile*> emptied;  // files whose folder goes when left empty
  std::vector<std::function<void()>> afterWrite;
  std::vector<std::string> errors;
  auto fail = [&](const Slot& s, const PendingEdit& e, std::string message) {
    errors.push_back(Labelled(e.label, message));
    failed_.push_back({s.file.path, e.label, std::move(message)});
  };
  {
    FolderLocks locks(files);
    for (const auto& s : slots) {
      StagedFile staged{&s.file, std::nullopt, false, false, false, {}};
      std::optional<std::string> original;
      bool ok = true;
      if (!s.file.path.empty()) {
        auto data = ReadConfigFile(s.file);
        if (!data) {
          fail(s, *s.edits.front(), "configwriter: read " + s.file.path + ": " + data.error().Message());
          continue;
        }
        original = *data;
        staged.bytes = original;
      }
      for (const auto* e : s.edits) {
        if (auto st = e->edit(staged); !st) {
          fail(s, *e, st.error().Message());
          ok = false;
        }
      }
      if (!ok) continue;
      const mode_t mode = ConfigFileMode(s.file);
      // The copy as it is now, to put back; what cannot be read as a copy (a link planted at its
      // name) is replaced, never put back.
      auto backupNow = [&]() -> std::optional<std::string> {
        auto bak = ReadConfigBackup(s.file);
        return bak ? *bak : std::nullopt;
      };
      if (staged.keepBackup && original && original->size() > 2 && staged.bytes != original) {
        if (auto bak = backupNow(); bak != original) changes.push_back({s.file, true, bak, original, 0600});
      }
      if (staged.bytes != original) {
        changes.push_back({s.file, false, original, staged.bytes, mode});
        for (auto& f : staged.onWritten) afterWrite.push_back(std::move(f));
        if (staged.dropEmptyFolder && original && !staged.bytes) emptied.push_back(&s.file);
      }
      if (staged.dropBackup) {
        if (auto bak = backupNow()) changes.push_back({s.file, true, bak, std::nullopt, 0600});
      }
    }
    const bool skipFailed = onEditFailure_ == OnEditFailure::SkipFile;
    if (!errors.empty() && !skipFailed) {
      unmake();
      return base::Fail(base::Join(errors, "; "));
    }
    if (changes.empty()) {
      unmake();
      if (!errors.empty()) return base::Fail(base::Join(errors, "; "));
      return {};
    }

    // Recorded before the first write, also for one file: the operation's own decision (a store
    // commit) comes after the write, and a kill between them must be settled to one side. A
    // batch that cannot be recorded writes nothing.
    {
      auto journal = Journal::Write(changes, settle_);
      if (!journal) {
        unmake();
        return base::WrapFail("configwriter: record the change", journal.error());
      }
      journal_ = std::move(*journal);
    }

    for (const auto& c : changes) {
      if (auto st = Put(c.file, c.backup, c.after, c.mode, c.backup ? nullptr : &c.before); !st) {
        raced = st.error().Is(base::ErrorKind::Busy);
        failed_.push_back({c.file.path, labelOf[c.file.path], st.error().Message()});
        // Every file written so far goes back; what cannot keeps the journal for the next start.
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
          if (auto back = Put(it->file, it->backup, it->before, it->mode); !back) {
            base::log::Printf("configwriter: put {} back: {}", NameOf(*it), back.error().Message());
            if (journal_) journal_->Keep();
            journal_.reset();
            done_.clear();
            return st;
          }
        }
        done_.clear();
        journal_.reset();
        unmake();
        return st;
      }
      done_.push_back(c);
    }
    for (const auto* f : emptied) DropEmptyFolder(*f);
    for (const auto& path : ChangedPaths()) PauseForTest(WritePause::Written, path);
  }
  for (auto& f : afterWrite) f();
  if (!errors.empty()) return base::Fail(base::Join(errors, "; "));
  return {};
}

std::string FileBatch::JournalName() const {
  return journal_ ? journal_->Name() : std::string();
}

void FileBatch::Finish() {
  journal_.reset();
  done_.clear();
}

base::Status FileBatch::Undo() {
  if (done_.empty()) {
    journal_.reset();
    return {};
  }
  Settled s = MoveAll(done_, false);
  if (!s.failed.empty()) {
    if (journal_) journal_->Keep();  // the next start tries again
    journal_.reset();
    done_.clear();
    return base::Fail("configwriter: could not put back " + base::Join(s.failed, ", "));
  }
  Finish();
  if (!s.changedSince.empty())
    return base::Fail("configwriter: changed since, left as it is: " + base::Join(s.changedSince, ", "));
  return {};
}

void RemoveLeftoverTemporaries(const std::vector<std::string>& folders) {
  std::set<std::string> seen;
  for (const auto& dir : folders) {
    if (dir.empty() || !seen.insert(dir).second) continue;
    base::UniqueFd lock = LockFolder(dir);
    if (!lock) continue;
    for (const auto& name : ListFolder(dir)) {
      if (!name.starts_with(".corvd-rewrite-")) continue;
      if (::unlinkat(lock.Get(), name.c_str(), 0) == 0)
        base::log::Printf("configwriter: removed the temporary file {}/{} a stopped write left", dir, name);
    }
  }
}

std::vector<std::string> SettleInterruptedBatches(const std::vector<std::string>& folders,
                                                  const BatchCommitted& committed) {
  std::vector<std::string> sweep = folders;
  std::vector<std::string> settled;
  for (auto& j : TakeOrphanedJournals()) {
    std::vector<std::string> names;
    for (const auto& c : j.changes) {
      names.push_back(NameOf(c));
      for (auto& dir : WriteFolders(c.file)) sweep.push_back(std::move(dir));
    }
    // A batch whose operation committed is part of what the store now says: completed.
    const bool after = j.after || (committed && committed(j.Name()));
    Settled s = MoveAll(j.changes, after);
    const char* side = after ? "completed" : "put back as they were before";
    if (!s.failed.empty()) {
      base::log::Printf(
          "configwriter: an interrupted change of {} could not be settled ({}); tried again at the next start",
          base::Join(names, ", "), base::Join(s.failed, ", "));
      continue;
    }
    settled.push_back(j.Name());
    j.Discard();
    base::log::Printf("configwriter: a change cut short was settled: {} {}", base::Join(names, ", "), side);
    if (!s.changedSince.empty())
      base::log::Printf("configwriter: changed since the interrupted change, left as they are: {}",
                        base::Join(s.changedSince, ", "));
  }
  auto reg = discovery::SharedRegistry();
  for (const auto& d : reg->ordered)
    for (const auto& path : discovery::expandPaths(discovery::platformPaths(d))) sweep.push_back(base::Dir(path));
  RemoveLeftoverTemporaries(sweep);
  return settled;
}

}  // namespace corvd::configwriter
