#pragma once
// The project side of an exec session: the project and git roots of the working folder, the
// project's corvd.yaml, and the trusted server stack (filesystem, git and fetch MCP servers)
// that runs beside the agent. Also the repair of a coding assistant's project settings that
// took away its native tools (`corvd restore-tools`).
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace corvd::blessedstack {

struct FilesystemConfig {
  std::vector<std::string> allowed_paths;
  bool disabled = false;
};
struct GitConfig {
  std::string repo_path;
  bool disabled = false;
};
struct FetchConfig {
  std::vector<std::string> allowed_domains;  // accepted; no effect
  bool disabled = false;
};
struct ShellConfig {
  bool disabled = false;  // accepted; no effect
};
struct BlessedStackConfig {
  FilesystemConfig filesystem;
  GitConfig git;
  FetchConfig fetch;
  ShellConfig shell;
};
struct CorvdYAML {
  BlessedStackConfig blessed_stack;
  std::string profile;
};

struct ExternalServer {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::unique_ptr<base::Process> Cmd;
};

class BlessedSession {
 public:
  std::string ProjectRoot;
  std::string GitRoot;
  std::vector<ExternalServer> Servers;
  // Kills every started server; nothing is waited for beyond reaping.
  void Teardown();

 private:
  friend BlessedSession SetupBlessedStack(const std::string&, const std::string&, const CorvdYAML&, const std::string&);
  std::string execSessionID;
};

// The native tools of the coding assistant.
inline constexpr const char* kNativeToolNames[] = {"Bash", "Write", "Read", "Edit", "Glob", "Grep"};

base::Result<CorvdYAML> LoadProjectConfig(const std::string& projectRoot);
// The nearest folder from dir upwards with a project marker, else dir itself; the home folder
// (when given) and what lies above it are never searched, so home is the project only when dir
// is home.
std::string DetectProjectRoot(const std::string& dir, const std::string& home = {});
// The project of a folder as corvd has it on record (the folders of earlier sessions and the
// recorded project paths): a marker made since, below a project on record, neither moves the
// project nor its governance. detected (DetectProjectRoot's answer) when it is on record itself or
// no folder on record holds it, else the nearest one on record that does; the home folder, what
// lies above it and "/" are never taken from the record.
std::string ProjectRootOnRecord(const std::string& detected, const std::vector<std::string>& recorded,
                                const std::string& home = {});
base::Result<std::string> DetectGitRoot(const std::string& dir);
BlessedSession SetupBlessedStack(const std::string& projectRoot, const std::string& gitRoot, const CorvdYAML& cfg,
                                 const std::string& execSessionID);

base::Status RemoveCorvdDenyEntries(const std::string& dir);
base::Status atomicWrite(const std::string& path, std::string_view bytes);
bool IsLockStale(const std::string& dir);

// The bytes of a regular file at path, never read through a symbolic link (a link planted in
// a project must not make us copy what it points to).
base::Result<std::string> ReadRegularFile(const std::string& path);

}  // namespace corvd::blessedstack
