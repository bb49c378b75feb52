// The tools-server entry of an exec session in the project's .mcp.json, and its removal. The
// file as it was is kept in the data folder, never in the project, where the agent could change
// it before it is put back. Every file here is read without following links and written through
// a temporary file and a rename, so a link planted in the project can neither be read through nor
// written through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "blessedstack/blessedstack.hpp"
#include "cmd/corvd/exec_cmd.hpp"
#include "configwriter/document.hpp"

namespace corvd::cmd {

namespace {

constexpr const char* kEntryName = "corvd-tools";

bool HoldsToolsEntry(const std::string& text) {
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return false;
  const auto* servers = v->get_object().if_contains("mcpServers");
  return servers && servers->is_object() && servers->get_object().contains(kEntryName);
}

std::string TempOf(const std::string& path) {
  return path + ".tmp";
}

// Written through path.tmp and a rename. A leftover temporary (a killed session's, or a link
// planted in its place) is taken away first, never written through.
base::Status WriteVia(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = TempOf(path);
  (void)::unlink(tmp.c_str());
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(base::Error("open " + tmp + ": " + std::strerror(errno)));
  auto fail = [&](const char* op) {
    const int err = errno;
    fd.Reset();
    ::unlink(tmp.c_str());
    return std::unexpected(base::Error(std::string(op) + " " + tmp + ": " + std::strerror(err)));
  };
  if (::fchmod(fd.Get(), mode) != 0) return fail("chmod");
  while (!data.empty()) {
    const ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.Get()) != 0) return fail("sync");
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::Error("rename " + tmp + " " + path + ": " + std::strerror(err)));
  }
  return base::Ok();
}

mode_t ModeOr(const std::string& path, mode_t fallback) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return fallback;
}

}  // namespace

base::Status writeMcpToolsConfig(const std::string& projectRoot, const std::string& profile,
                                 const std::string& projectRootArg, const std::string& gitRoot,
                                 const std::vector<std::string>& filterArgs, const std::string& backup) {
  const std::string path = projectRoot + "/.mcp.json";
  boost::json::object doc;
  if (auto text = blessedstack::ReadRegularFile(path)) {
    auto v = base::json::Parse(*text);
    if (v && v->is_object()) doc = std::move(v->get_object());
    // The file as the user left it, where only corvd reads it back. One still holding an entry of
    // a session whose end never came is kept without it.
    if (!backup.empty()) {
      std::string kept = *text;
      if (HoldsToolsEntry(kept)) {
        boost::json::object without = doc;
        if (auto* s = without.if_contains("mcpServers"); s && s->is_object()) s->get_object().erase(kEntryName);
        kept = configwriter::EncodeDocument(without);
      }
      // Without it the end takes the entry out instead.
      (void)WriteVia(backup, kept, 0600);
    }
  }
  auto self = base::ExecutablePath();
  if (!self) return std::unexpected(base::Wrap("resolve corvd path", self.error()));
  boost::json::array args = {"tools-serve", "--stdio", "--profile", boost::json::string(profile)};
  if (!projectRootArg.empty()) args.insert(args.end(), {"--project-root", boost::json::string(projectRootArg)});
  if (!gitRoot.empty()) args.insert(args.end(), {"--git-root", boost::json::string(gitRoot)});
  for (const auto& a : filterArgs) args.emplace_back(a);
  boost::json::object servers;
  if (auto* s = doc.if_contains("mcpServers"); s && s->is_object()) servers = s->get_object();
  servers[kEntryName] = boost::json::object{{"command", *self}, {"args", std::move(args)}};
  doc["mcpServers"] = std::move(servers);
  return WriteVia(path, configwriter::EncodeDocument(doc), ModeOr(path, 0644));
}

std::vector<std::string> McpConfigTemporaries(const std::string& projectRoot) {
  return {TempOf(projectRoot + "/.mcp.json")};
}

void removeMcpToolsConfig(const std::string& projectRoot, bool createdBySession, const std::string& backup) {
  const std::string path = projectRoot + "/.mcp.json";
  struct stat st {};
  if (!backup.empty() && ::lstat(backup.c_str(), &st) == 0) {
    if (auto bytes = blessedstack::ReadRegularFile(backup)) (void)WriteVia(path, *bytes, ModeOr(path, 0644));
    ::unlink(backup.c_str());
    return;
  }
  auto text = blessedstack::ReadRegularFile(path);
  if (!text) return;
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object()) return;
  auto& doc = v->get_object();
  if (auto* s = doc.if_contains("mcpServers"); s && s->is_object()) s->get_object().erase(kEntryName);
  // A file the session made goes again when it holds nothing else: the project is as it was.
  const auto* servers = doc.if_contains("mcpServers");
  if (createdBySession && doc.size() == 1 && servers && servers->is_object() && servers->get_object().empty()) {
    ::unlink(path.c_str());
    return;
  }
  (void)WriteVia(path, configwriter::EncodeDocument(*v), ModeOr(path, 0644));
}

}  // namespace corvd::cmd
