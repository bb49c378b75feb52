/*
 * Makes unique folders with mkdtemp and ties their removal, and a changed HOME, to the life of an
 * object, so that a test which returns early still cleans up. A failure travels as an empty path:
 * the Make functions return one, TempDir keeps it, and its destructor then removes nothing.
 * HomeOverride changes the environment of the whole process, so nested overrides must end in the
 * reverse order of their creation.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>

namespace corvd::testing {

std::filesystem::path MakeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("corvd-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::filesystem::path MakeTempDirOutsideTmp(const std::string& tag) {
  std::string parent = std::filesystem::temp_directory_path().string();
  // The slash keeps a sibling such as /tmpfs in use, while /tmp/x is replaced by /var/tmp.
  if (parent == "/tmp" || parent.starts_with("/tmp/")) parent = "/var/tmp";
  std::string tmpl = parent + "/corvd-" + tag + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

TempDir::TempDir(const std::string& tag) : path_(MakeTempDir(tag).string()) {}
TempDir::TempDir(const std::string& tag, OutsideTmp) : path_(MakeTempDirOutsideTmp(tag).string()) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

HomeOverride::HomeOverride(const std::string& home) {
  if (const char* h = std::getenv("HOME")) hadHome_ = true, oldHome_ = h;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) hadXdg_ = true, oldXdg_ = x;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

HomeOverride::~HomeOverride() {
  if (hadHome_)
    ::setenv("HOME", oldHome_.c_str(), 1);
  else
    ::unsetenv("HOME");
  // With no saved value nothing is left to do, since the constructor has already unset the
  // variable.
  if (hadXdg_) ::setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
}

std::string SourceDir() {
  const char* s = std::getenv("CORVD_SOURCE_DIR");
  return s ? s : CORVD_TEST_SOURCE_DIR;
}

std::string BinaryDir() {
  const char* b = std::getenv("CORVD_BINARY_DIR");
  return b ? b : CORVD_TEST_BINARY_DIR;
}

}  // namespace corvd::testing
