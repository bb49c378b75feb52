/*
 * Keeps a written account of what a session made, so that another process can undo it when the
 * session died before doing so itself. SaveJournal writes it as one JSON file per session.
 * ReclaimEndedSessions locks each file, loads it, asks SessionLiveness whether the process is
 * gone, and only then runs UndoLeftovers and deletes the file. Saving and loading must agree on
 * each key and type, because most fields that are absent or mistyped load as empty and their
 * leftovers would be passed over without an error.
 */
#include "sandbox/session_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/door.hpp"
#include "sandbox/git_exclude.hpp"
#include "sandbox/home_layer.hpp"
#include "sandbox/set_aside.hpp"
#include "sandbox/state_links.hpp"

namespace corvd::sandbox {

namespace {

constexpr const char* kSuffix = ".journal";
// 4 MiB, used both for reading the file and as the parser's limit, so the parser does not refuse
// for its size a journal that ReadOwn accepted.
constexpr size_t kJournalLimit = 4 << 20;

std::string OwnPidNamespace() {
  char buf[64];
  // readlink adds no terminating zero, so the length comes from its result. On failure the text is
  // empty, which SessionLiveness turns into Unknown.
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A zombie still answers signal 0, so SessionLiveness needs this test besides kill. The state
// letter is looked for after the last parenthesis because the program's name before it may hold
// any character.
bool Zombie(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// An absent key and a value of another type both give "", so callers that must tell them from a
// real empty text check the key themselves.
std::string Text(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool Flag(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// A regular file as it is, never through a link.
std::optional<std::string> ReadOwn(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW refuses a link in the
  // last element of the path. Type and size are then taken from the open descriptor, so they
  // describe the very file that is read, even if the name is replaced meanwhile.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit)
    return std::nullopt;
  auto text = base::ReadRegularFd(fd.Get(), path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

SessionJournal JournalOfThisProcess(const std::string& sessionId, const std::string& projectRoot) {
  SessionJournal j;
  j.id = sessionId;
  j.pid = static_cast<int>(::getpid());
  // Noted with the pid because pids are given out again: SessionLiveness compares the two start
  // times to know this process from a later one.
  j.start = ProcessStartTime(j.pid);
  j.pidNamespace = OwnPidNamespace();
  j.projectRoot = projectRoot;
  return j;
}

std::string JournalPath(const std::string& recordFolder, const std::string& sessionId) {
  return recordFolder + "/" + sessionId + kSuffix;
}

base::Status SaveJournal(const std::string& path, const SessionJournal& j) {
  boost::json::array placeholders, folders, excludes, temporaries, roots, known, knownLinks, knownGovernance, setAside;
  for (const auto& t : j.temporaries) temporaries.emplace_back(t);
  for (const auto& p : j.placeholders) placeholders.push_back(boost::json::object{{"path", p.path}, {"text", p.text}});
  for (const auto& f : j.folders) folders.emplace_back(f);
  for (const auto& e : j.excludes)
    excludes.push_back(boost::json::object{
        {"file", e.file}, {"block", e.block}, {"created_file", e.createdFile}, {"created_folder", e.createdFolder}});
  for (const auto& r : j.settleRoots) roots.emplace_back(r);
  // File ids are stored as text and come back through ParseFileId, so the two functions must stay
  // each other's inverse. An id that does not parse is dropped on loading.
  for (const auto& id : j.known.ids) known.emplace_back(FileIdText(id));
  for (const auto& l : j.known.links) knownLinks.emplace_back(l);
  for (const auto& g : j.known.governance)
    knownGovernance.push_back(boost::json::object{{"path", g.path}, {"folder", FileIdText(g.folder)}});
  for (const auto& id : j.setAside) setAside.emplace_back(FileIdText(id));
  boost::json::array linkFolders, obeyed, table;
  for (const auto& f : j.linkFolders) linkFolders.emplace_back(f);
  for (const auto& f : j.known.obeyed)
    obeyed.push_back(boost::json::object{
        {"path", f.path}, {"digest", f.digest}, {"dev", f.dev}, {"ino", f.ino}, {"links", f.links}});
  for (const auto& r : j.known.table) table.emplace_back(r);
  boost::json::array tableRoots, readOnlyFiles, readOnlyFolders;
  for (const auto& r : j.known.tableRoots) tableRoots.emplace_back(r);
  for (const auto& f : j.known.readOnlyFiles) readOnlyFiles.emplace_back(f);
  for (const auto& f : j.known.readOnlyFolders) readOnlyFolders.emplace_back(f);
  // These keys are the file's format, and LoadJournal reads them back by name. A key renamed on
  // one side only loads as empty, and what it listed is then not undone.
  const std::string text = base::json::Marshal(boost::json::object{{"id", j.id},
                                                                   {"pid", j.pid},
                                                                   {"start", j.start},
                                                                   {"pid_namespace", j.pidNamespace},
                                                                   {"project_root", j.projectRoot},
                                                                   {"created_mcp_json", j.createdMcpJson},
                                                                   {"placeholders", placeholders},
                                                                   {"folders", folders},
                                                                   {"excludes", excludes},
                                                                   {"cache_layer", j.cacheLayer},
                                                                   {"home_layer", j.homeLayer},
                                                                   {"home", j.home},
                                                                   {"temporaries", temporaries},
                                                                   {"mcp_backup", j.mcpBackup},
                                                                   {"settle_roots", roots},
                                                                   {"known", known},
                                                                   {"known_links", knownLinks},
                                                                   {"known_governance", knownGovernance},
                                                                   {"set_aside_folder", j.setAsideFolder},
                                                                   {"set_aside", setAside},
                                                                   {"link_folders", linkFolders},
                                                                   {"link_since", j.linkSince},
                                                                   {"known_obeyed", obeyed},
                                                                   {"table", table},
                                                                   {"table_roots", tableRoots},
                                                                   {"read_only_files", readOnlyFiles},
                                                                   {"read_only_folders", readOnlyFolders},
                                                                   {"ended_ns", j.endedNs}});
  // The record folder may not exist yet at the first save. Folder and file are open to their owner
  // only, as the journal lists paths and texts from the user's project.
  if (auto st = base::MkdirAll(base::Dir(path), 0700); !st) return st;
  return base::WriteFileAtomic(path, text, 0600);
}

std::optional<SessionJournal> LoadJournal(const std::string& path) {
  auto text = ReadOwn(path, kJournalLimit);
  if (!text) return std::nullopt;
  base::json::ParseLimits limits;
  limits.maxBytes = kJournalLimit;
  auto v = base::json::Parse(*text, limits);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  SessionJournal j;
  j.id = Text(o, "id");
  const auto* pid = o.if_contains("pid");
  const auto* start = o.if_contains("start");
  // The pid is the one field a journal cannot do without, since liveness rests on it. It must be
  // positive because kill takes 0 and negative numbers as process groups, and the upper bound
  // keeps the cast to int exact.
  if (!pid || !pid->is_int64() || pid->get_int64() <= 0 || pid->get_int64() > INT32_MAX) return std::nullopt;
  j.pid = static_cast<int>(pid->get_int64());
  // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so a
  // start time may arrive as either.
  if (start && start->is_uint64()) j.start = start->get_uint64();
  if (start && start->is_int64() && start->get_int64() >= 0) j.start = static_cast<uint64_t>(start->get_int64());
  j.pidNamespace = Text(o, "pid_namespace");
  j.projectRoot = Text(o, "project_root");
  j.createdMcpJson = Flag(o, "created_mcp_json");
  j.cacheLayer = Text(o, "cache_layer");
  j.homeLayer = Text(o, "home_layer");
  j.home = Text(o, "home");
  if (const auto* list = o.if_contains("placeholders"); list && list->is_array())
    for (const auto& p : list->get_array())
      if (p.is_object()) {
        const auto& po = p.get_object();
        // An entry without its text is dropped rather than loaded with "": UndoLeftovers would
        // take an empty text as a match for an empty file and delete it.
        if (po.contains("path") && po.at("path").is_string() && po.contains("text") && po.at("text").is_string())
          j.placeholders.push_back({Text(po, "path"), Text(po, "text")});
      }
  if (const auto* list = o.if_contains("folders"); list && list->is_array())
    for (const auto& f : list->get_array())
      if (f.is_string()) j.folders.emplace_back(f.get_string());
  // Only absolute paths are taken. A relative one would be resolved against the working folder of
  // whichever process cleans up, and the file deleted there.
  if (const auto* list = o.if_contains("temporaries"); list && list->is_array())
    for (const auto& t : list->get_array())
      if (t.is_string() && t.get_string().starts_with("/")) j.temporaries.emplace_back(t.get_string());
  j.mcpBackup = Text(o, "mcp_backup");
  if (const auto* list = o.if_contains("settle_roots"); list && list->is_array())
    for (const auto& r : list->get_array())
      if (r.is_string() && r.get_string().starts_with("/")) j.settleRoots.emplace_back(r.get_string());
  if (const auto* list = o.if_contains("known_links"); list && list->is_array())
    for (const auto& l : list->get_array())
      if (l.is_string()) j.known.links.emplace_back(l.get_string());
  if (const auto* list = o.if_contains("known_governance"); list && list->is_array())
    for (const auto& g : list->get_array())
      if (g.is_object())
        if (auto folder = ParseFileId(Text(g.get_object(), "folder")))
          j.known.governance.push_back({Text(g.get_object(), "path"), *folder});
  std::sort(j.known.governance.begin(), j.known.governance.end());
  if (std::string f = Text(o, "set_aside_folder"); f.starts_with("/")) j.setAsideFolder = f;
  if (const auto* list = o.if_contains("link_folders"); list && list->is_array())
    for (const auto& f : list->get_array())
      if (f.is_string() && f.get_string().starts_with("/")) j.linkFolders.emplace_back(f.get_string());
  if (const auto* since = o.if_contains("link_since"); since && since->is_int64()) j.linkSince = since->get_int64();
  if (const auto* ended = o.if_contains("ended_ns"); ended && ended->is_int64()) j.endedNs = ended->get_int64();
  if (const auto* list = o.if_contains("table"); list && list->is_array())
    for (const auto& r : list->get_array())
      if (r.is_string()) j.known.table.emplace_back(r.get_string());
  // The three lists share one form and one filter, so each key is paired with a pointer to the
  // field it fills. The entries go straight into j.
  for (auto [key, paths] :
       {std::pair{"table_roots", &j.known.tableRoots}, std::pair{"read_only_files", &j.known.readOnlyFiles},
        std::pair{"read_only_folders", &j.known.readOnlyFolders}})
    if (const auto* list = o.if_contains(key); list && list->is_array())
      for (const auto& r : list->get_array())
        if (r.is_string() && r.get_string().starts_with("/")) paths->emplace_back(r.get_string());
  std::sort(j.known.readOnlyFiles.begin(), j.known.readOnlyFiles.end());
  // Accepts both integer kinds the parser may give. A negative number, another type or an absent
  // key becomes 0.
  auto number = [](const boost::json::object& f, const char* key) -> uint64_t {
    const auto* v = f.if_contains(key);
    if (v && v->is_uint64()) return v->get_uint64();
    return v && v->is_int64() && v->get_int64() >= 0 ? static_cast<uint64_t>(v->get_int64()) : 0;
  };
  if (const auto* list = o.if_contains("known_obeyed"); list && list->is_array())
    for (const auto& f : list->get_array())
      if (f.is_object()) {
        const auto& fo = f.get_object();
        j.known.obeyed.push_back({Text(fo, "path"), Text(fo, "digest"), number(fo, "dev"), number(fo, "ino"),
                                  static_cast<uint32_t>(number(fo, "links"))});
      }
  std::sort(j.known.obeyed.begin(), j.known.obeyed.end());
  // Both lists hold file ids as text. An entry that is no string or does not parse is left out,
  // and the rest still load.
  for (auto [key, ids] : {std::pair{"known", &j.known.ids}, std::pair{"set_aside", &j.setAside}})
    if (const auto* list = o.if_contains(key); list && list->is_array())
      for (const auto& id : list->get_array())
        if (auto parsed = id.is_string() ? ParseFileId(id.get_string()) : std::nullopt) ids->push_back(*parsed);
  if (const auto* list = o.if_contains("excludes"); list && list->is_array())
    for (const auto& e : list->get_array())
      if (e.is_object()) {
        const auto& eo = e.get_object();
        j.excludes.push_back(
            {Text(eo, "file"), Text(eo, "block"), Flag(eo, "created_file"), Flag(eo, "created_folder")});
      }
  return j;
}

Liveness SessionLiveness(const SessionJournal& j) {
  // A pid means something only in the PID namespace where it was noted. From another one, or when
  // either namespace is unknown, nothing can be said about the process.
  if (j.pidNamespace.empty() || j.pidNamespace != OwnPidNamespace()) return Liveness::Unknown;
  // Only ESRCH proves that the process is gone. Another error, such as EPERM for a process of
  // another user, means that it exists.
  if (::kill(j.pid, 0) != 0 && errno == ESRCH) return Liveness::Gone;
  if (Zombie(j.pid)) return Liveness::Gone;
  const uint64_t start = ProcessStartTime(j.pid);
  // With 5000 in the journal and 9000 for the process now holding the pid, the number was given
  // out again and the session is gone. A 0 on either side means the time is unknown, so it proves
  // nothing and the process counts as running.
  if (start != 0 && j.start != 0 && start != j.start) return Liveness::Gone;
  return Liveness::Running;
}

// Undoes the journal's entries step by step and returns one line of text for each thing to report.
// Most steps check what is there now before they remove it, since the user may have changed it
// after the session. The journal is not const because the ids of entries set aside are added to
// it.
std::vector<std::string> UndoLeftovers(SessionJournal& j, const std::function<void(const FileId&)>& before) {
  for (const auto& p : j.placeholders) {
    // Only a placeholder as it was made: anything else came from someone else.
    auto now = ReadOwn(p.path, p.text.size() + 1);
    // The read limit is one byte above the placeholder's size. For a text of 10 bytes, a file of
    // 11 is read and fails the comparison, and a file of 12 is refused unread.
    if (now && *now == p.text) ::unlink(p.path.c_str());
  }
  // Backwards, so that a folder noted after its parent goes before it: "/p/a/b", then "/p/a".
  // rmdir fails on a folder that is not empty, so one that has since been filled stays with its
  // contents.
  for (auto it = j.folders.rbegin(); it != j.folders.rend(); ++it) (void)::rmdir(it->c_str());
  for (const auto& e : j.excludes) RemoveExclude(e);
  for (const auto& t : j.temporaries) {
    // Only a file (or a link) of that name: never a folder's contents.
    struct stat st {};
    // lstat looks at the link itself, so a link to a folder is removed as a link and its target
    // left alone.
    if (::lstat(t.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(t.c_str());
  }
  RemoveLayer(j.cacheLayer);
  // The clients' plain data goes back from a killed session's home layer; the rest stays there.
  KeptBack keptBack;
  // Both paths are needed: with an empty homeLayer the source would become "/upper" at the file
  // system's root.
  if (!j.homeLayer.empty() && !j.home.empty()) keptBack = CopyBackKept(j.homeLayer + "/upper", j.home);
  // Nothing is looked at without a moment to compare with: every link would be older.
  std::vector<std::string> linksRemoved;
  if (j.linkSince > 0) linksRemoved = RemoveLinksMadeSince(j.linkFolders, static_cast<std::time_t>(j.linkSince));
  // After the placeholders: one of the governance names is no longer there to be set aside.
  const auto report = SetAsideMade(
      j.settleRoots, j.known, j.setAside,
      [&](const FileId& id) {
        // The id is in the journal before the callback runs, so a callback that saves the journal
        // then includes it.
        j.setAside.push_back(id);
        if (before) before(id);
      },
      j.setAsideFolder, j.endedNs);
  // Entries moved aside are listed bare. The other kinds carry their reason in parentheses, as in
  // "/p/x (could not be set aside)".
  std::vector<std::string> lines = report.moved;
  for (const auto& c : report.changed) lines.push_back(c + " (changed during the session)");
  for (const auto& f : report.failed) lines.push_back(f + " (could not be set aside)");
  for (const auto& l : linksRemoved) lines.push_back(l + " (a link made in an agent's data folder, removed)");
  for (const auto& k : keptBack.kept) lines.push_back(j.home + "/" + k + " (kept from the session's home layer)");
  for (const auto& f : keptBack.failed) lines.push_back(j.home + "/" + f + " (could not be kept from the home layer)");
  return lines;
}

// Cleans up after each session whose process is provably gone and returns what was done for each.
// Journals of running sessions, of sessions whose state is unknown and of those another cleaner
// holds are left for a later call.
std::vector<ReclaimedSession> ReclaimEndedSessions(const std::string& recordFolder,
                                                   const std::function<void(const SessionJournal&)>& also) {
  std::vector<ReclaimedSession> ended;
  DIR* d = ::opendir(recordFolder.c_str());
  if (!d) return ended;
  std::vector<std::string> journals;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The name must be longer than the suffix, so a file called just ".journal", which has no
    // session id, is passed over.
    if (name.size() > std::string(kSuffix).size() && name.ends_with(kSuffix)) journals.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : journals) {
    const std::string path = std::string(recordFolder).append("/").append(name);
    // One cleaner at a time: the daemon and a starting session may both come by.
    base::UniqueFd lock(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The lock is not waited for: whoever holds it is already cleaning this session. It lasts
    // until the end of this turn of the loop, past the deletion of the file.
    if (!lock || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Also used below for the time of the end. A journal last written at second 1000 and 5
    // nanoseconds gives (1000 + slack) * 1000000000 + 5, with the seconds widened to 64 bits
    // before the multiplication.
    struct stat st {};
    // Another cleaner may finish between the open and the lock. The lock is then held on a file
    // without a name, and a link count of 0 shows it, so the same session is not undone twice.
    if (::fstat(lock.Get(), &st) != 0 || st.st_nlink == 0) continue;  // taken away meanwhile
    auto j = LoadJournal(path);
    // A journal that does not load names neither a process nor anything to undo, so the file is
    // removed and the session does not appear in the result.
    if (!j) {
      ::unlink(path.c_str());
      continue;
    }
    // Unknown is treated like Running, so a session in another PID namespace is not undone from
    // here.
    if (SessionLiveness(*j) != Liveness::Gone) continue;
    // Killed while its agent ran: it ended no later than a beat after the journal's last touch;
    // what came after is the user's.
    if (j->endedNs == 0)
      j->endedNs = (int64_t{st.st_mtim.tv_sec} + kJournalBeatSlackSeconds) * 1000000000 + st.st_mtim.tv_nsec;
    // Runs before the undoing, while the layers and files named in the journal have not yet been
    // touched by it, and under the same lock.
    if (also) also(*j);
    // The journal is not rewritten meanwhile: a new file would be another cleaner's to lock.
    ended.push_back({j->id, UndoLeftovers(*j)});
    ::unlink(path.c_str());
  }
  return ended;
}

}  // namespace corvd::sandbox
