#pragma once
// Temporary folders for tests: a fresh folder removed with everything in it afterwards, a temporary
// HOME, and a guard that points this process's HOME at one for its span.
#include <filesystem>
#include <string>

namespace corvd::testing {

// A new empty folder under the system's temporary folder, named after tag; empty path on failure.
// The caller removes it.
std::filesystem::path MakeTempDir(const std::string& tag = "test");
// The same outside /tmp (the temporary folder when it lies elsewhere, else /var/tmp): where a test
// puts what an exec sandbox must see as the machine's, since the sandbox has a /tmp of its own.
std::filesystem::path MakeTempDirOutsideTmp(const std::string& tag = "test");

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test");
  struct OutsideTmp {};
  TempDir(const std::string& tag, OutsideTmp);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary HOME; DataDir is where the daemon keeps its state under it.
class TempHome : public TempDir {
 public:
  TempHome() : TempDir("home") {}
  std::string DataDir() const { return Path() + "/.corvd"; }
};

// Sets HOME for this process (and clears XDG_CONFIG_HOME, so configuration paths follow HOME);
// puts the old values back when it ends.
class HomeOverride {
 public:
  explicit HomeOverride(const std::string& home);
  ~HomeOverride();
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  bool hadHome_ = false, hadXdg_ = false;
  std::string oldHome_, oldXdg_;
};

// Where the tests find the source tree and the build tree (ctest sets both; a binary run by hand
// uses the folders it was built with).
std::string SourceDir();
std::string BinaryDir();

}  // namespace corvd::testing
