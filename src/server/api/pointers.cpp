// Project pointer files: a `.corvd` file in a folder binds it (and every folder below) to a
// ruleset by name once loaded. Written, loaded, listed and deleted here, with the setup state
// the dashboard's wizard shows for a binding.
//
// The folders may come from cloned repositories, so `.corvd` is read only as a regular file of
// bounded size, opened without blocking, and written only as a regular file in the folder
// itself, never through a link, into a FIFO or onto a device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "db/queries_project_bindings.hpp"
#include "db/queries_rulesets.hpp"
#include "db/rows_servers.hpp"
#include "policy/resolver.hpp"
#include "server/api/groups.hpp"
#include "server/api/rules_shared.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

using base::ErrorKind;
namespace json = boost::json;

constexpr std::string_view kPointerName = ".corvd";
// 65536 bytes. ReadPointerFile applies it twice, to the size the file reports and to the bytes
// actually read.
constexpr std::size_t kMaxPointerBytes = std::size_t{64} * 1024;

struct WriteRequest {
  std::string directory;
  std::string ruleset_id;
};
BOOST_DESCRIBE_STRUCT(WriteRequest, (), (directory, ruleset_id))

struct PathReply {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(PathReply, (), (path))

struct PointerFile {
  // An empty text stands for a member that was not given; the load handler relies on that to
  // require ruleset, default version_policy and leave the version unset.
  std::string ruleset;
  std::string team;
  bool required = false;
  std::string ruleset_version;
  std::string version_policy;
};

struct BindingReply {
  std::string id;
  std::string path;
  std::string ruleset_id;
  std::string ruleset_name;
  bool required = false;
  // Has no value when the binding names no version; a stored empty text counts as that too.
  std::optional<std::string> ruleset_version;
  std::string version_policy;
  std::string loaded_at;
};
BOOST_DESCRIBE_STRUCT(BindingReply, (),
                      (id, path, ruleset_id, ruleset_name, required, ruleset_version, version_policy, loaded_at))

struct McpWizardStatus {
  std::string server_id;
  std::string name;
  bool installed = false;
  // Filled in only for a server that is not installed and has a command on record.
  std::optional<std::string> install_command;
};
BOOST_DESCRIBE_STRUCT(McpWizardStatus, (), (server_id, name, installed, install_command))

struct VaultKeyStatus {
  std::string key;
  std::string description;
  bool required = false;
  bool filled = false;
  std::optional<std::string> masked_value;
};
BOOST_DESCRIBE_STRUCT(VaultKeyStatus, (), (key, description, required, filled, masked_value))

struct WizardState {
  std::string binding_id;
  std::string ruleset_id;
  std::string binding_path;
  // Starts true and is lowered by the first server that is not installed, so a ruleset without
  // servers counts as complete.
  bool all_mcps_installed = true;
  bool all_vault_keys_filled = true;
  std::vector<McpWizardStatus> mcps;
  std::vector<VaultKeyStatus> vault_keys;
};
BOOST_DESCRIBE_STRUCT(WizardState, (),
                      (binding_id, ruleset_id, binding_path, all_mcps_installed, all_vault_keys_filled, mcps,
                       vault_keys))

struct LoadReply {
  BindingReply binding;
  WizardState wizard_state;
};
BOOST_DESCRIBE_STRUCT(LoadReply, (), (binding, wizard_state))

Failure Err(ErrorKind kind, std::string_view message) {
  return rules::ErrorText(kind, message);
}

// Shared by the load handler, which parses its body itself, and the route row of the write
// handler, so both answer malformed JSON alike.
Failure BadJSON() {
  return Err(ErrorKind::InvalidArgument, "invalid JSON body");
}

// stat follows links, so a link to a folder counts as one. A path that is missing or cannot be
// examined gives false.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Expects a cleaned path without a trailing slash. The root is the exception that ends in one:
// "/srv/app" gives "/srv/app/.corvd", while "/" gives "/.corvd" and not "//.corvd".
std::string JoinPointer(const std::string& folder) {
  return folder == "/" ? "/" + std::string(kPointerName) : folder + "/" + std::string(kPointerName);
}

// Used in error messages only. The default covers the three number kinds Boost.JSON distinguishes:
// signed, unsigned and double.
std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// The pointer file decoded strictly: an object whose members are the format's own (names
// matched without regard to case, the last of repeated ones winning), each of its type; null
// leaves a member empty.
base::Result<PointerFile> DecodePointer(const json::value& v) {
  if (!v.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(KindName(v)) + " into the pointer file object");
  PointerFile out;
  for (const auto& m : v.as_object()) {
    std::string_view name(m.key().data(), m.key().size());
    const json::value& val = m.value();
    // Shared by the four text members. On null it returns before touching the field, so after
    // {"Team": "a", "team": null} the team is still "a".
    auto text = [&](std::string& field, std::string_view fieldName) -> base::Status {
      if (val.is_null()) return {};
      if (!val.is_string())
        return base::Fail("json: cannot unmarshal " + std::string(KindName(val)) + " into field \"" +
                          std::string(fieldName) + "\" of type string");
      field = std::string(val.as_string());
      return {};
    };
    // At most one branch runs for a member, and the first failure ends the decoding, so the caller
    // never gets a half-filled result.
    base::Status st;
    if (FieldNameMatches(name, "ruleset")) {
      st = text(out.ruleset, "ruleset");
    } else if (FieldNameMatches(name, "team")) {
      st = text(out.team, "team");
    } else if (FieldNameMatches(name, "ruleset_version")) {
      st = text(out.ruleset_version, "ruleset_version");
    } else if (FieldNameMatches(name, "version_policy")) {
      st = text(out.version_policy, "version_policy");
    } else if (FieldNameMatches(name, "required")) {
      if (!val.is_null()) {
        if (!val.is_bool())
          st = base::Fail("json: cannot unmarshal " + std::string(KindName(val)) +
                          " into field \"required\" of type bool");
        else
          out.required = val.as_bool();
      }
    } else {
      // An unknown name is an error, so a misspelt member such as "rulset" is reported instead of
      // being silently dropped.
      st = base::Fail("json: unknown field " + base::Quote(name));
    }
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

base::Result<PointerFile> DecodePointerText(std::string_view text) {
  // A byte-order mark is not JSON: the file is refused rather than read around it.
  if (text.starts_with("\xEF\xBB\xBF")) return base::Fail("invalid character 'ï' looking for beginning of value");
  auto v = ParseFirstValue(text);
  if (!v) return std::unexpected(v.error());
  return DecodePointer(*v);
}

// Reads `.corvd` in the folder: nullopt when it cannot be opened; an error when it is not a
// regular file of at most 64 KiB (a FIFO answers at once, a device is never read).
std::optional<base::Result<std::string>> ReadPointerFile(const std::string& folder) {
  const std::string path = JoinPointer(folder);
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang the request; O_NOCTTY keeps a
  // terminal device from becoming the controlling one. Links are followed here, unlike in
  // WritePointerFile, and the checks below then apply to the target.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // These codes count as "no pointer file here" and give nullopt. Others, such as running out of
    // descriptors, are returned as an error with the system's text.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return std::nullopt;
    return base::Result<std::string>(base::Fail("open " + path + ": " + std::strerror(errno)));
  }
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examines the open descriptor, not the path, so the file checked is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::Result<std::string>(base::Fail("stat " + path + ": " + std::strerror(errno)));
  // A folder can be opened read-only without error, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return base::Result<std::string>(base::Fail("read " + path + ": is a directory"));
  if (!S_ISREG(st.st_mode)) return base::Result<std::string>(base::Fail("read " + path + ": not a regular file"));
  // Refuses an oversized file before reading a byte; one of exactly 65536 bytes passes.
  if (static_cast<std::size_t>(st.st_size) > kMaxPointerBytes)
    return base::Result<std::string>(base::Fail("read " + path + ": file larger than 64 KiB"));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0) return base::Result<std::string>(base::Fail("read " + path + ": " + std::strerror(errno)));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the running total is checked as well. The check follows
    // the append, so content never holds more than 65536 + 4096 = 69632 bytes.
    if (content.size() > kMaxPointerBytes)
      return base::Result<std::string>(base::Fail("read " + path + ": file larger than 64 KiB"));
  }
  return base::Result<std::string>(std::move(content));
}

// Writes bytes to `.corvd` in the folder as a regular file only: a link there (dangling or
// not) is never followed, a FIFO, socket or device is never written, and a folder of that
// name stays as it is. A new file gets 0644; an existing one keeps its mode.
base::Status WritePointerFile(const std::string& folder, std::string_view bytes) {
  // The folder is opened once and the file is reached relative to this descriptor, so both
  // attempts below act in the same folder even if its path is renamed in between.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::Fail(std::string("open folder: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } dirCloser{dir};
  const std::string name(kPointerName);
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK makes it fail on a FIFO without a
  // reader instead of waiting for one. O_TRUNC is left out because the file's type is not known
  // yet.
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  bool created = true;
  // O_EXCL fails with EEXIST when anything has that name, even a dangling link, so success proves
  // the file is new and its mode may be set below.
  int fd = ::openat(dir, name.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    // Opens what is already there, without O_CREAT. If it vanished since the first attempt, this
    // fails and the error is returned.
    fd = ::openat(dir, name.c_str(), kFlags);
  }
  if (fd < 0) return base::Fail(std::string("open: ") + std::strerror(errno));
  Closer fileCloser{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(std::string("stat: ") + std::strerror(errno));
  // A FIFO that has a reader, or a device, can get past the open; it is refused here, before its
  // mode or contents are touched.
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file");
  // The process's umask must not narrow a new file below the mode the format asks for.
  if (created && ::fchmod(fd, 0644) != 0) return base::Fail(std::string("chmod: ") + std::strerror(errno));
  // Blocking again: a regular file's writes do not wait, and a short write must go on.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Drops the old contents only now that the descriptor is known to be a regular file. Without
  // this, a shorter text would leave the tail of the old one behind it.
  if (::ftruncate(fd, 0) != 0) return base::Fail(std::string("truncate: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if 10 of 25 are accepted, the next round offers the
    // 15 from offset 10 on.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too; otherwise a write that makes no progress would loop forever.
    if (n <= 0) return base::Fail(std::string("write: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

BindingReply BindingOf(const db::ProjectRulesetBinding& b) {
  // The store keeps the flag as a number, and only 1 reads as required.
  BindingReply r{b.ID, b.Path, b.RulesetID, b.RulesetName, b.Required == 1, std::nullopt, b.VersionPolicy, b.LoadedAt};
  if (b.RulesetVersion && !b.RulesetVersion->empty()) r.ruleset_version = b.RulesetVersion;
  return r;
}

// Each read is best effort: one that fails leaves its part of the state at the defaults and does
// not fail the reply.
WizardState buildWizardState(const Ctx& c, db::DB& d, const std::string& bindingId, const std::string& rulesetId) {
  WizardState w;
  w.binding_id = bindingId;
  w.ruleset_id = rulesetId;
  if (auto b = db::GetProjectBindingByID(c.Context(), d.Read(), bindingId)) w.binding_path = b->Path;
  if (auto servers = db::RulesetQueries(d.Read()).ListRulesetWizardServers(c.Context(), rulesetId)) {
    for (const auto& s : *servers) {
      // A server counts as installed when its route status is a protected one.
      McpWizardStatus m{s.id, s.name, db::IsProtectedRoute(s.route_status), std::nullopt};
      if (!m.installed && !s.install_command.empty()) m.install_command = s.install_command;
      // Once false it stays false: installed, not installed, installed gives true, false, false.
      w.all_mcps_installed = w.all_mcps_installed && m.installed;
      w.mcps.push_back(std::move(m));
    }
  }
  return w;
}

Result<Reply> handleWriteProjectPointer(const Ctx& c, const WriteRequest& body) {
  if (body.directory.empty()) return std::unexpected(Err(ErrorKind::InvalidArgument, "directory is required"));
  if (body.ruleset_id.empty()) return std::unexpected(Err(ErrorKind::InvalidArgument, "ruleset_id is required"));
  // Checked on the raw text, before cleaning: a relative path would depend on the server's own
  // working directory.
  if (!body.directory.starts_with('/'))
    return std::unexpected(Err(ErrorKind::InvalidArgument, "directory must be absolute"));
  const std::string folder = policy::CleanPath(body.directory);
  // Tested ahead of the write so that a missing folder is reported as the caller's mistake and not
  // as an internal error.
  if (!IsFolder(folder)) return std::unexpected(Err(ErrorKind::InvalidArgument, "directory does not exist"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  auto ruleset = db::RulesetQueries(d->Read()).GetRuleset(c.Context(), body.ruleset_id);
  if (!ruleset) return std::unexpected(Err(ErrorKind::NotFound, "ruleset not found"));
  // The request gives the ruleset's id but the file carries its name, which is what loading looks
  // up. A ruleset called "web" yields an object whose one member is "ruleset": "web", and a final
  // newline.
  const std::string bytes = base::json::MarshalIndent(json::object{{"ruleset", ruleset->name}}, "", "  ") + "\n";
  if (auto st = WritePointerFile(folder, bytes); !st)
    return std::unexpected(Err(ErrorKind::Internal, "failed to write .corvd file").Because(st.error()));
  // Nothing is bound yet: the folder gets its binding only when the pointer is loaded.
  return Reply::JSON(PathReply{JoinPointer(folder)});
}

// Parses the body by hand because it must tell an absent "contents" from one that is null. The
// binding is stored before the resolver and the hub hear of it.
Result<Reply> handleLoadProjectPointer(const Ctx& c, NoBody) {
  auto parsed = ParseFirstValue(c.HTTP().Body());
  if (!parsed || !parsed->is_object()) return std::unexpected(BadJSON());
  // "path" as the lenient decoder reads it; "contents" counts as given whatever its value.
  const json::object& members = parsed->as_object();
  std::string path;
  const json::value* contents = nullptr;
  // An exact spelling shuts out the others: {"path": "/b", "Path": "/a"} gives "/b". With no exact
  // one, the last spelling that matches wins.
  const bool exactContents = members.contains("contents");
  const bool exactPath = members.contains("path");
  for (const auto& m : members) {
    std::string_view name(m.key().data(), m.key().size());
    // Points into parsed, which therefore has to outlive the decoding below.
    if (exactContents ? name == "contents" : FieldNameMatches(name, "contents")) contents = &m.value();
    // A null path is skipped like an absent one and ends in "path is required"; another non-text
    // value makes the body invalid.
    if (!(exactPath ? name == "path" : FieldNameMatches(name, "path")) || m.value().is_null()) continue;
    if (!m.value().is_string()) return std::unexpected(BadJSON());
    path = std::string(m.value().as_string());
  }
  if (path.empty()) return std::unexpected(Err(ErrorKind::InvalidArgument, "path is required"));
  if (!path.starts_with('/')) return std::unexpected(Err(ErrorKind::InvalidArgument, "path must be absolute"));
  // The cleaned form is what gets stored and compared, so different spellings of a folder that
  // clean to the same path share one binding.
  const std::string folder = policy::CleanPath(path);
  if (!IsFolder(folder))
    return std::unexpected(Err(ErrorKind::InvalidArgument, "path does not exist or is not a directory"));

  PointerFile pointer;
  // Given contents replace the file on disk, which is then not read at all, though the folder must
  // still exist. A null here reaches DecodePointer and is refused as not being an object.
  if (contents) {
    auto decoded = DecodePointer(*contents);
    if (!decoded)
      return std::unexpected(Err(ErrorKind::InvalidArgument, "invalid .corvd contents: " + decoded.error().Message()));
    pointer = std::move(*decoded);
  } else {
    auto text = ReadPointerFile(folder);
    if (!text) return std::unexpected(Err(ErrorKind::InvalidArgument, "no .corvd file found at path"));
    // The outer optional said whether there was a file to open; the inner result says whether it
    // could be read.
    if (!*text)
      return std::unexpected(Err(ErrorKind::InvalidArgument, "invalid .corvd file: " + text->error().Message()));
    auto decoded = DecodePointerText(**text);
    if (!decoded)
      return std::unexpected(Err(ErrorKind::InvalidArgument, "invalid .corvd file: " + decoded.error().Message()));
    pointer = std::move(*decoded);
  }
  if (pointer.ruleset.empty())
    return std::unexpected(Err(ErrorKind::InvalidArgument, "ruleset field is required in .corvd"));
  // The default is filled in before the check, so a pointer without a policy passes as "flexible".
  if (pointer.version_policy.empty()) pointer.version_policy = "flexible";
  if (pointer.version_policy != "strict" && pointer.version_policy != "flexible")
    return std::unexpected(Err(ErrorKind::InvalidArgument, "version_policy must be 'strict' or 'flexible'"));

  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  auto ruleset = db::RulesetQueries(d->Read()).GetRulesetByName(c.Context(), pointer.ruleset);
  if (!ruleset) return std::unexpected(Err(ErrorKind::NotFound, "ruleset not found: " + pointer.ruleset));

  std::string id;
  // Looks for a binding of this very folder and takes over its id, so loading again updates that
  // binding instead of adding a second one.
  if (auto all = db::ListProjectBindings(c.Context(), d->Read())) {
    for (const auto& b : *all) {
      if (b.Path == folder) {
        id = b.ID;
        break;
      }
    }
  }
  const bool found = !id.empty();
  if (!found) id = newUUID();

  db::UpsertProjectBindingParams p;
  p.id = id;
  p.path = folder;
  p.ruleset_id = ruleset->id;
  // The name comes from the ruleset's row, not from the pointer.
  p.ruleset_name = ruleset->name;
  p.required = pointer.required ? 1 : 0;
  // An empty version is left unset, so it is stored as absent and not as an empty text.
  if (!pointer.ruleset_version.empty()) p.ruleset_version = pointer.ruleset_version;
  p.version_policy = pointer.version_policy;
  p.loaded_at = base::FormatRFC3339(std::chrono::system_clock::now(), true);
  // Must succeed before the steps below, so the resolver and the hub are not told of a binding
  // that was never stored.
  if (auto st = db::UpsertProjectBinding(c.Context(), d->Write(), p); !st)
    return std::unexpected(Err(ErrorKind::Internal, "failed to persist binding").Because(st.error()));
  if (auto* resolver = rules::Resolver(c)) resolver->AddBinding(id, folder, ruleset->id, pointer.required);
  c.server.SendHub("project_binding_loaded", json::object{{"binding_id", id}, {"path", folder}});

  BindingReply binding{
      id, folder, p.ruleset_id, p.ruleset_name, pointer.required, p.ruleset_version, p.version_policy, p.loaded_at};
  LoadReply reply{std::move(binding), buildWizardState(c, *d, id, ruleset->id)};
  // 200 tells the caller that an existing binding was updated, 201 that a new one was made.
  return Reply::JSON(reply, found ? 200 : 201);
}

Result<Reply> handleListProjectPointers(const Ctx& c, NoBody) {
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  auto rows = db::ListProjectBindings(c.Context(), d->Read());
  if (!rows) return std::unexpected(Err(ErrorKind::Internal, "failed to list bindings").Because(rows.error()));
  std::vector<BindingReply> out;
  for (const auto& b : *rows) out.push_back(BindingOf(b));
  return Reply::JSON(out);
}

Result<Reply> handleDeleteProjectPointer(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  // The store goes first here as well: if the delete fails, the resolver keeps the binding. The
  // pointer file in the folder is not touched.
  if (auto st = db::DeleteProjectBinding(c.Context(), d->Write(), id); !st)
    return std::unexpected(Err(ErrorKind::Internal, "failed to delete binding").Because(st.error()));
  if (auto* resolver = rules::Resolver(c)) resolver->RemoveBinding(id);
  return Reply::Status(204);
}

Result<Reply> handleProjectPointerWizardState(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  // The binding is needed for its ruleset id; a read that fails is answered as not found.
  auto b = db::GetProjectBindingByID(c.Context(), d->Read(), id);
  if (!b) return std::unexpected(Err(ErrorKind::NotFound, "binding not found"));
  return Reply::JSON(buildWizardState(c, *d, b->ID, b->RulesetID));
}

}  // namespace

// Only the write row passes a failure for a bad body, since the load handler parses and rejects
// its own.
std::vector<Row> PointerRows() {
  return {
      {"GET", "/api/project-pointers", "handleListProjectPointers", Typed(handleListProjectPointers)},
      {"POST", "/api/project-pointers/load", "handleLoadProjectPointer", Typed(handleLoadProjectPointer)},
      {"POST", "/api/project-pointers/write", "handleWriteProjectPointer", Typed(handleWriteProjectPointer, BadJSON())},
      {"DELETE", "/api/project-pointers/{id}", "handleDeleteProjectPointer", Typed(handleDeleteProjectPointer)},
      {"GET", "/api/project-pointers/{id}/wizard-state", "handleProjectPointerWizardState",
       Typed(handleProjectPointerWizardState)},
  };
}

}  // namespace corvd::server
