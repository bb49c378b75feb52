#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sandbox/session_paths.hpp"
#include "support/temp_dir.hpp"

namespace corvd::sandbox {
namespace {

TEST(Excluded, ExactFinalElementOrWholeCommand) {
  const std::vector<std::string> list = {"docker", "/opt/tool"};
  struct Case {
    std::string command;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"docker", true},
                                         {"/usr/bin/docker", true},
                                         {"docker.exe", false},
                                         {"Docker", false},
                                         {"/opt/tool", true},
                                         {"tool", false}})
    EXPECT_EQ(IsExcluded(c.command, list), c.want) << c.command;
  EXPECT_FALSE(IsExcluded("docker", {}));
}

size_t IndexOf(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
  auto it = std::search(args.begin(), args.end(), seq.begin(), seq.end());
  return it == args.end() ? SIZE_MAX : static_cast<size_t>(it - args.begin());
}

TEST(Confinement, DataFolderHiddenAfterWritableFoldersAndEntryFilesReadOnly) {
  testing::TempHome home;
  const std::string data = home.DataDir();
  std::filesystem::create_directories(data + "/sessions/s/workspace");
  std::ofstream(data + "/gateway.sock") << "";
  std::ofstream(home.Path() + "/.mcp.json") << "{}";
  SessionPaths p;
  p.home = home.Path();
  p.dataDir = data;
  p.projectRoot = home.Path();  // a project that holds the data folder
  p.workspace = data + "/sessions/s/workspace";
  p.program = "/usr/bin/corvd";
  p.socket = data + "/gateway.sock";
  auto c = SessionConfinement(p);
  auto args = BwrapArgs("/usr/bin/corvd", "sh", {"-c", "x"}, home.Path(), c);
  const size_t project = IndexOf(args, {"--bind", home.Path(), home.Path()});
  const size_t hidden = IndexOf(args, {"--tmpfs", data});
  const size_t workspace = IndexOf(args, {"--bind", p.workspace, p.workspace});
  const size_t socket = IndexOf(args, {"--bind", data + "/gateway.sock", data + "/gateway.sock"});
  const size_t entry = IndexOf(args, {"--ro-bind", home.Path() + "/.mcp.json", home.Path() + "/.mcp.json"});
  ASSERT_NE(project, SIZE_MAX);
  ASSERT_NE(hidden, SIZE_MAX);
  EXPECT_LT(project, hidden);
  EXPECT_LT(hidden, workspace);
  EXPECT_LT(hidden, socket);
  EXPECT_NE(entry, SIZE_MAX);
  EXPECT_LT(workspace, entry);
  EXPECT_LT(IndexOf(args, {"--tmpfs", "/tmp"}), project);
  EXPECT_NE(IndexOf(args, {"--setenv", "CORVD_SANDBOX", "1"}), SIZE_MAX);
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"/usr/bin/corvd", "_sandbox-init", "sh", "-c", "x"}));
  EXPECT_NE(IndexOf(args, {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts"}), SIZE_MAX);
}

}  // namespace
}  // namespace corvd::sandbox
