/*
 * Checks the file helpers against a real file system, each test in a temporary folder of its own.
 * Exact permission bits, replacement and truncation are read back through stat and ReadFile, and
 * failures are compared by message, since those name the operation and the path. The Fd tests feed
 * pipes instead of files and close the write end before reading, so that the reader can reach end
 * of input.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

using namespace corvd::base;
using corvd::testing::TempDir;

namespace {

// Returns the permission bits, including setuid, setgid and sticky, with the file type masked off.
// A failed stat gives 0, which matches none of the modes expected here, so a missing file fails
// the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask for one scope: umask() returns the previous mask, which the destructor puts back.
// The mask belongs to the whole process, so a test that left it changed would alter the modes seen
// by later ones.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Counts hidden entries too, so a leftover temporary file whose name starts with a dot would show;
// "." and ".." are not listed.
int CountEntries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(Files, WriteFileAtomicSetsExactModeAndReplaces) {
  TempDir dir;
  const std::string path = dir / "config.json";
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The second case is the telling one: under umask 077 a plain create with 0644 would end up as
  // 0600, so the mode has to be set apart from the mask. The content is the mode in decimal,
  // "v384" for 0600 and "v420" for 0644, so each round must really replace the last.
  for (Case c : {Case{022, 0600}, Case{077, 0644}, Case{0, 0600}}) {
    UmaskGuard guard(c.umask);
    ASSERT_TRUE(WriteFileAtomic(path, "v" + std::to_string(c.mode), c.mode).has_value());
    EXPECT_EQ(ModeOf(path), c.mode);
    EXPECT_EQ(*ReadFile(path), "v" + std::to_string(c.mode));
  }
  EXPECT_EQ(CountEntries(dir.Path()), 1);  // no temporary file left behind
}

TEST(Files, WriteFileAtomicReportsMissingFolder) {
  TempDir dir;
  auto st = WriteFileAtomic(dir / "missing/x.json", "{}", 0600);
  ASSERT_FALSE(st.has_value());
  const std::string& msg = st.error().Message();
  // rfind with position 0 is a prefix test. What follows "tmp-" is left open, and the error names
  // the temporary file beside the target, not the target itself.
  EXPECT_EQ(msg.rfind("open " + dir.Path() + "/missing/.x.json.tmp-", 0), 0u) << msg;
  EXPECT_TRUE(msg.ends_with(": no such file or directory")) << msg;
  EXPECT_TRUE(st.error().Is(ErrorKind::NotFound));
}

TEST(Files, PrivateFilesAreCreatedOwnerOnly) {
  TempDir dir;
  // With no mask in force, the 0600 expected below can come only from the mode the helper asks
  // for.
  UmaskGuard guard(0);
  const std::string log = dir / "corvd.log";
  {
    auto fd = OpenAppendPrivate(log);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    ASSERT_TRUE(WriteAll(fd->Get(), "one\n").has_value());
  }
  {
    // The first descriptor is closed by now, so this opens an existing file and must add to it
    // rather than truncate it.
    auto fd = OpenAppendPrivate(log);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(WriteAll(fd->Get(), "two\n").has_value());
  }
  EXPECT_EQ(*ReadFile(log), "one\ntwo\n");
  EXPECT_EQ(ModeOf(log), 0600u);

  const std::string port = dir / "corvd.port";
  ASSERT_TRUE(WriteFileAtomic(port, "long old content", 0644).has_value());
  {
    auto fd = CreatePrivateFile(port);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(WriteAll(fd->Get(), "8765").has_value());
  }
  EXPECT_EQ(*ReadFile(port), "8765");  // truncated
  EXPECT_EQ(ModeOf(port), 0644u);      // an existing file keeps its owner's mode

  auto missing = CreatePrivateFile(dir / "no/such");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "no/such") + ": no such file or directory");
}

TEST(Files, MkdirAllCreatesParentsWithMode) {
  TempDir dir;
  UmaskGuard guard(022);
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700).has_value());
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / p), 0700u) << p;
  EXPECT_TRUE(MkdirAll(deep, 0700).has_value());
  EXPECT_TRUE(MkdirAll(deep + "/", 0700).has_value());

  ASSERT_TRUE(WriteFileAtomic(dir / "file", "", 0600).has_value());
  // The error names the component that blocks the path, "file", and not the full path that was
  // asked for.
  auto st = MkdirAll(dir / "file/sub", 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mkdir " + (dir / "file") + ": not a directory");
}

TEST(Files, ReadFileAndExists) {
  TempDir dir;
  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  // Opening a folder for reading succeeds on Linux and only the read fails, hence "read" here and
  // "open" for the missing file.
  auto isDir = ReadFile(dir.Path());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().Message(), "read " + dir.Path() + ": is a directory");
  EXPECT_FALSE(FileExists(dir / "nope"));
  EXPECT_TRUE(FileExists(dir.Path()));
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(WriteFileAtomic(dir / "bin", binary, 0600).has_value());
  EXPECT_EQ(*ReadFile(dir / "bin"), binary);
}

TEST(Files, HomeDirFromEnvironment) {
  // HOME is shared by the whole process, so its value is kept and put back at the end; if it was
  // unset before, it stays unset.
  std::optional<std::string> old;
  if (const char* h = std::getenv("HOME")) old = h;
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*HomeDir(), "/home/someone");
  setenv("HOME", "", 1);
  EXPECT_EQ(HomeDir().error().Message(), "$HOME is not defined");
  unsetenv("HOME");
  EXPECT_FALSE(HomeDir().has_value());
  if (old) setenv("HOME", old->c_str(), 1);
}

TEST(Files, DirAndBase) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"/a/b/c.json", "/a/b", "c.json"},
      {"c.json", ".", "c.json"},
      {"/c", "/", "c"},
      {"a//b", "a", "b"},
      {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
  }
}

TEST(Fd, LineReaderSplitsLines) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  ASSERT_TRUE(WriteAll(w.Get(), "a\nb\r\n\nlast").has_value());
  // Without closing the write end the reader would block after "last", waiting for more bytes.
  w.Reset();
  LineReader reader(r.Get());
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.ReadLine();
    ASSERT_TRUE(line.has_value());
    // An empty optional inside a successful result means end of input, which keeps it apart from
    // an empty line. Only the line feed is removed, so "b" keeps its carriage return, and the
    // unfinished "last" still counts as a line.
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "", "last"}));
}

TEST(Fd, LimitsAreEnforced) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  ASSERT_TRUE(WriteAll(w.Get(), "0123456789\nxy").has_value());
  w.Reset();
  // The limit is 4 bytes and the first line has 10, so the read fails instead of returning a cut
  // line.
  LineReader reader(r.Get(), 4);
  auto line = reader.ReadLine();
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().Message(), "read: line exceeds 4 bytes");

  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  UniqueFd qr(q[0]), qw(q[1]);
  ASSERT_TRUE(WriteAll(qw.Get(), "0123456789").has_value());
  qw.Reset();
  auto all = ReadAll(qr.Get(), 5);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Message(), "read: input exceeds 5 bytes");
}
