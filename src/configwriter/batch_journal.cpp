/*
 * Keeps a record of a batch of file changes on disk, so that a later start can find batches whose
 * process ended early. EncodeJournal's bytes go to WriteJournal, which returns the path and a
 * locked descriptor; the caller holds that descriptor while the batch runs. TakeOrphanedJournals
 * tries the same lock on each journal in the folder, and getting it means the writer is gone. The
 * file's suffix and its flock are the only state the two sides share.
 */
#include "configwriter/batch_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "configwriter/length_fields.hpp"
#include "platform/paths.hpp"

namespace corvd::configwriter {
namespace {

constexpr std::string_view kMagic = "corvd file batch 1\n";
constexpr std::string_view kSuffix = ".journal";
// Does not itself end with kSuffix, so the two kinds of file can be told apart by their endings.
constexpr std::string_view kPartSuffix = ".journal.part";

// Returns at once instead of waiting. The kernel drops a flock when its last descriptor closes,
// also after a crash, so a dead writer leaves no lock behind.
bool LockNow(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

base::Result<std::string> JournalFolder() {
  auto data = platform::DataDir();
  if (!data) return std::unexpected(data.error());
  std::string dir = *data + "/batches";
  if (auto st = base::MkdirAll(dir, 0700); !st) return std::unexpected(st.error());
  return dir;
}

// The order of the fields is the format: DecodeJournal asks for them by name in this same order,
// so both must change together. The closing "end" field shows that nothing was cut off.
std::string EncodeJournal(const std::vector<FileBatch::Change>& changes, bool settleAfter) {
  std::string out(kMagic);
  AppendField(out, "settle", std::string(settleAfter ? "after" : "before"));
  for (const auto& c : changes) {
    AppendField(out, "path", c.file.path);
    AppendField(out, "project", c.file.projectRoot);
    AppendField(out, "kind", std::string(c.backup ? "backup" : "file"));
    AppendField(out, "mode", std::to_string(c.mode));
    AppendField(out, "before", c.before);
    AppendField(out, "after", c.after);
  }
  AppendField(out, "end", std::string());
  return out;
}

base::Result<DecodedJournal> DecodeJournal(std::string_view bytes) {
  auto bad = [] { return base::Fail("configwriter: journal: not a complete journal"); };
  if (!bytes.starts_with(kMagic)) return bad();
  FieldReader r(bytes.substr(kMagic.size()));
  DecodedJournal out;
  std::optional<std::string> v;
  if (!r.Next("settle", v) || !v) return bad();
  out.settleAfter = *v == "after";
  for (;;) {
    std::optional<std::string> path, project, kind, mode;
    FileBatch::Change c;
    if (r.Next("end", v)) break;
    // before and after may be absent values, so only their fields are required; the other four
    // need a value too.
    if (!r.Next("path", path) || !path || !r.Next("project", project) || !project || !r.Next("kind", kind) || !kind ||
        !r.Next("mode", mode) || !mode || !r.Next("before", c.before) || !r.Next("after", c.after))
      return bad();
    c.file = ConfigFile{*path, *project};
    c.backup = *kind == "backup";
    unsigned m = 0;
    // The mode is decimal text, as std::to_string wrote it: 0644 is stored as "420" and read back
    // as 420.
    std::from_chars(mode->data(), mode->data() + mode->size(), m);
    c.mode = static_cast<mode_t>(m & 07777);
    out.changes.push_back(std::move(c));
  }
  if (!r.Done()) return bad();
  return out;
}

base::Result<std::pair<std::string, base::UniqueFd>> WriteJournal(const std::string& dir, std::string_view bytes) {
  // The random part keeps apart batches of one process, which share the pid.
  const std::string name = dir + "/" + std::to_string(::getpid()) + "-" + base::RandomHex(8);
  const std::string part = name + std::string(kPartSuffix);
  base::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(base::ErrnoError("open " + part, errno));
  // Locked before it has a journal's name, so no start ever takes a living batch's journal.
  if (!LockNow(fd.Get())) {
    // Saved first, because unlink may change errno.
    int err = errno;
    ::unlink(part.c_str());
    return std::unexpected(base::ErrnoError("lock " + part, err));
  }
  const std::string path = name + std::string(kSuffix);
  if (auto st = base::WriteAll(fd.Get(), bytes); !st) {
    ::unlink(part.c_str());
    return std::unexpected(st.error());
  }
  // The lock belongs to the open file, not its name, so it survives the rename. The journal's
  // final name appears only once all bytes are written.
  if (::rename(part.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return std::unexpected(base::ErrnoError("rename " + part, err));
  }
  return std::pair{path, std::move(fd)};
}

// "/x/batches/12-ab.journal" gives "12-ab"; a name without folder or suffix comes back unchanged.
std::string JournalName(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.ends_with(kSuffix)) path.remove_suffix(kSuffix.size());
  return std::string(path);
}

void OrphanedJournal::Discard() {
  ::unlink(path_.c_str());
  // Released only after the unlink, or another start could lock the journal and take it again.
  lock_.Reset();
}

std::vector<OrphanedJournal> TakeOrphanedJournals() {
  std::vector<OrphanedJournal> out;
  auto dir = JournalFolder();
  if (!dir) return out;
  // The names are collected before the loop, so removing files in it does not disturb the
  // directory read.
  for (const auto& name : ListFolder(*dir)) {
    const std::string path = *dir + "/" + name;
    const bool part = name.ends_with(kPartSuffix);
    if (!part && !name.ends_with(kSuffix)) continue;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || !LockNow(fd.Get())) continue;  // its batch is still running
    if (part) {
      ::unlink(path.c_str());  // cut short before any file was written
      continue;
    }
    // Read through the locked descriptor, so the bytes come from the very file that was locked.
    auto bytes = base::ReadRegularFd(fd.Get(), path);
    auto decoded = bytes ? DecodeJournal(*bytes) : std::unexpected(bytes.error());
    if (!decoded) {
      base::log::Printf("configwriter: {}: {}; removed", path, decoded.error().Message());
      ::unlink(path.c_str());
      continue;
    }
    OrphanedJournal j;
    j.changes = std::move(decoded->changes);
    j.after = decoded->settleAfter;
    j.path_ = path;
    // The lock moves into the result, so other starts pass this journal over until it is discarded
    // or destroyed.
    j.lock_ = std::move(fd);
    out.push_back(std::move(j));
  }
  return out;
}

// Names come in directory order, unsorted; a folder that cannot be opened gives an empty list.
std::vector<std::string> ListFolder(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace corvd::configwriter
