/*
 * Works out which project a folder belongs to and reads that project's settings. DetectProjectRoot
 * looks for markers on disk, ProjectRootOnRecord then weighs its answer against folders already
 * known, and DetectGitRoot asks git itself. LoadProjectConfig reads corvd.yaml under a given root;
 * its helpers report a value of the wrong shape by throwing, and the throw becomes an error result
 * before it can leave the function.
 */
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "base/files.hpp"
#include "base/git_command.hpp"
#include "base/real_path.hpp"
#include "base/strings.hpp"
#include "blessedstack/blessedstack.hpp"

namespace corvd::blessedstack {

namespace {

// Decoding as a typed decoder does: an absent key keeps the default, a value of the wrong
// shape is an error.
void Decode(const YAML::Node& n, const char* key, bool& out) {
  if (n[key] && !n[key].IsNull()) out = n[key].as<bool>();
}
void Decode(const YAML::Node& n, const char* key, std::string& out) {
  if (!n[key] || n[key].IsNull()) return;
  if (!n[key].IsScalar()) throw YAML::TypedBadConversion<std::string>(n[key].Mark());
  out = n[key].as<std::string>();
}
void Decode(const YAML::Node& n, const char* key, std::vector<std::string>& out) {
  if (!n[key] || n[key].IsNull()) return;
  if (!n[key].IsSequence()) throw YAML::TypedBadConversion<std::vector<std::string>>(n[key].Mark());
  for (const auto& e : n[key]) {
    if (!e.IsScalar()) throw YAML::TypedBadConversion<std::string>(e.Mark());
    // Elements are appended, so out must be empty at the start for the file's list to stand alone.
    out.push_back(e.as<std::string>());
  }
}
YAML::Node Mapping(const YAML::Node& n, const char* key) {
  // An absent section becomes an empty map, so the Decode calls on it find no keys and leave the
  // defaults.
  if (!n[key] || n[key].IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!n[key].IsMap()) throw YAML::TypedBadConversion<CorvdYAML>(n[key].Mark());
  return n[key];
}

}  // namespace

base::Result<CorvdYAML> LoadProjectConfig(const std::string& projectRoot) {
  const std::string path = projectRoot + "/corvd.yaml";
  struct stat st {};
  // Only a missing file means default settings. After another stat failure the read is still
  // tried, so a file that cannot be read gives an error, not silent defaults.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return CorvdYAML{};
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  CorvdYAML cfg;
  try {
    YAML::Node root = YAML::Load(*text);
    if (!root || root.IsNull()) return cfg;
    if (!root.IsMap()) throw YAML::TypedBadConversion<CorvdYAML>(root.Mark());
    Decode(root, "profile", cfg.profile);
    YAML::Node bs = Mapping(root, "blessed_stack");
    YAML::Node fs = Mapping(bs, "filesystem"), git = Mapping(bs, "git"), fetch = Mapping(bs, "fetch"),
               shell = Mapping(bs, "shell");
    Decode(fs, "allowed_paths", cfg.blessed_stack.filesystem.allowed_paths);
    Decode(fs, "disabled", cfg.blessed_stack.filesystem.disabled);
    Decode(git, "repo_path", cfg.blessed_stack.git.repo_path);
    Decode(git, "disabled", cfg.blessed_stack.git.disabled);
    Decode(fetch, "allowed_domains", cfg.blessed_stack.fetch.allowed_domains);
    Decode(fetch, "disabled", cfg.blessed_stack.fetch.disabled);
    Decode(shell, "disabled", cfg.blessed_stack.shell.disabled);
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error("yaml: " + std::string(e.what())));
  }
  return cfg;
}

std::string DetectProjectRoot(const std::string& dir, const std::string& home) {
  // A marker in the home folder (a stray ~/package.json) must not make the whole home the
  // project: the search stops below it.
  const std::string stop = home.size() > 1 && home.ends_with('/') ? home.substr(0, home.size() - 1) : home;
  std::string cur = dir;
  for (;;) {
    // Tested before the markers, so home's own are not looked at. The answer is the starting
    // folder, not the one reached.
    if (!stop.empty() && cur == stop) return dir;
    for (const char* marker : {"go.mod", "package.json", "Cargo.toml", "pyproject.toml"}) {
      struct stat st {};
      // lstat accepts an entry of any type, even a symbolic link whose target is gone.
      if (::lstat((cur + "/" + marker).c_str(), &st) == 0) return cur;
    }
    std::string parent = base::Dir(cur);
    if (parent == cur || parent == ".") return dir;
    cur = parent;
  }
}

std::string ProjectRootOnRecord(const std::string& detected, const std::vector<std::string>& recorded,
                                const std::string& home) {
  std::string best;
  for (std::string r : recorded) {
    while (r.size() > 1 && r.ends_with('/')) r.pop_back();
    // An exact match wins at once, before the filters below, so a detected home folder that is on
    // record is kept.
    if (r == detected) return detected;
    if (r.empty() || r == "/" || !r.starts_with("/") || (!home.empty() && base::PathUnder(home, r))) continue;
    // The longest path is the nearest folder: for /w/app/sub with /w and /w/app on record, /w/app
    // wins in either order.
    if (base::PathUnder(detected, r) && r.size() > best.size()) best = r;
  }
  return best.empty() ? detected : best;
}

base::Result<std::string> DetectGitRoot(const std::string& dir) {
  base::ProcessOptions o;
  o.argv = base::GitArgv({"rev-parse", "--show-toplevel"});
  o.env = base::GitEnv();
  o.dir = dir;
  o.stdoutMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  if (!p) return std::unexpected(p.error());
  auto out = (*p)->Communicate();
  // Wait runs before either result is checked, so the child is waited for even when reading its
  // output failed.
  auto st = (*p)->Wait();
  if (!out) return std::unexpected(out.error());
  if (!st) return std::unexpected(st.error());
  // Outside a repository git exits with a failure status, which becomes an error here.
  if (!st->Success()) return std::unexpected(base::Error(st->String()));
  return std::string(base::TrimSpace(out->out));
}

}  // namespace corvd::blessedstack
