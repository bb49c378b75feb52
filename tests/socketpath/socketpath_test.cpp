/*
 * Checks which path Resolve() returns for the gateway socket as environment variables and folders
 * vary, and that the folder it creates on the way has mode 0700. Each test builds a scratch tree
 * named after its process id, points the variables at it through scoped guards, and removes the
 * tree at the end.
 */
#include "socketpath/socketpath.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
// Sets a variable, or unsets it when v is null, until the scope ends; the destructor then restores
// the earlier state, including "was not set".
struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(std::string n, const char* v) : name(std::move(n)) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (v)
      ::setenv(name.c_str(), v, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~Env() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};
unsigned Mode(const fs::path& p) {
  // Zeroed so that a failed stat yields mode 0, which no test expects.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(SocketPath, XdgRuntimeDirWinsWhateverTheLength) {
  auto dir = fs::temp_directory_path() / ("corvd-xdg-" + std::to_string(::getpid())) / std::string(120, 'x');
  fs::create_directories(dir);
  Env xdg("XDG_RUNTIME_DIR", dir.c_str());
  EXPECT_EQ(corvd::socketpath::Resolve(), (dir / "corvd" / "gateway.sock").string());
  EXPECT_EQ(Mode(dir / "corvd"), 0700u);
  fs::remove_all(dir.parent_path());
}

TEST(SocketPath, HomeBasedUnlessTooLong) {
  Env xdg("XDG_RUNTIME_DIR", nullptr);
  auto base = fs::temp_directory_path() / ("corvd-home-" + std::to_string(::getpid()));
  fs::create_directories(base);
  {
    Env home("HOME", base.c_str());
    EXPECT_EQ(corvd::socketpath::Resolve(), (base / ".corvd" / "gateway.sock").string());
    EXPECT_EQ(Mode(base / ".corvd"), 0700u);
  }
  // 90 characters plus the 20 of "/.corvd/gateway.sock" already exceed the 108 bytes of sun_path
  // on Linux.
  auto longHome = base / std::string(90, 'h');
  fs::create_directories(longHome);
  auto tmp = base / "tmp";
  fs::create_directories(tmp);
  {
    Env home("HOME", longHome.c_str());
    Env tmpdir("TMPDIR", tmp.c_str());
    EXPECT_EQ(corvd::socketpath::Resolve(), (tmp / "corvd" / "gateway.sock").string());
    EXPECT_FALSE(fs::exists(longHome / ".corvd"));
  }
  {
    Env home("HOME", nullptr);
    EXPECT_EQ(corvd::socketpath::Resolve(), "gateway.sock");
  }
  fs::remove_all(base);
}

TEST(SocketPath, TemporaryFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  Env xdg("XDG_RUNTIME_DIR", nullptr);
  auto base = fs::temp_directory_path() / ("corvd-owner-" + std::to_string(::getpid()));
  auto longHome = base / std::string(100, 'h');
  auto tmp = base / "tmp";
  fs::create_directories(longHome);
  fs::create_directories(tmp / "corvd");
  ::chmod((tmp / "corvd").c_str(), 0777);
  ASSERT_EQ(::chown((tmp / "corvd").c_str(), 65534, 65534), 0);
  Env home("HOME", longHome.c_str());
  Env tmpdir("TMPDIR", tmp.c_str());

  // The second name ends in the effective user id, so it is corvd-0 here, as only root gets this
  // far.
  const auto mine = tmp / ("corvd-" + std::to_string(::geteuid()));
  EXPECT_EQ(corvd::socketpath::Resolve(), (mine / "gateway.sock").string());
  EXPECT_EQ(Mode(tmp / "corvd"), 0777u);  // not taken over
  EXPECT_EQ(Mode(mine), 0700u);

  // A link at the name is no folder of ours either, and neither name left: no socket.
  fs::remove_all(mine);
  fs::create_directories(base / "elsewhere");
  // Needs the name free, hence the remove_all above; tmp/corvd still belongs to the other user.
  fs::create_directory_symlink(base / "elsewhere", mine);
  EXPECT_EQ(corvd::socketpath::Resolve(), "");
  fs::remove_all(base);
}
