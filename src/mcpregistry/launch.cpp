#include "mcpregistry/launch.hpp"

#include "base/strings.hpp"

namespace corvd::mcpregistry {

namespace {

bool AllOf(std::string_view s, std::string_view extra) {
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Package names as npm, PyPI and image registries spell them (scope, path, registry host and
// port, tag, digest or version spec included).
bool Spellable(std::string_view name) {
  return !name.empty() && name.front() != '-' && AllOf(name, "._~@/:+=-");
}

bool SpellableVersion(std::string_view v) {
  return v.empty() || (v.front() != '-' && AllOf(v, "._~+!-"));
}

// The name already says which version it is.
bool CarriesVersion(std::string_view type, std::string_view name) {
  if (type == "pypi") return name.find('@') != std::string_view::npos || name.find("==") != std::string_view::npos;
  if (type == "docker") {
    auto slash = name.rfind('/');
    auto tail = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return name.find('@') != std::string_view::npos || tail.find(':') != std::string_view::npos;
  }
  return name.find('@', 1) != std::string_view::npos;  // a leading "@" is npm's scope
}

}  // namespace

base::Result<LaunchLine> LaunchLineOf(const Package& p) {
  const std::string name = p.PackageName();
  if (!Spellable(name)) return base::Fail("package name " + base::Quote(name) + " cannot be run");
  if (!SpellableVersion(p.Version)) return base::Fail("package version " + base::Quote(p.Version) + " cannot be run");
  // The runner: the registry's own, else the package's hint of one of the three (npx when it
  // gives none). Outside data never picks another program to run.
  std::string runner = p.RuntimeCmd();
  if (runner.empty()) runner = "npx";
  if (runner != "npx" && runner != "uvx" && runner != "docker")
    return base::Fail("package runner " + base::Quote(runner) + " is not one the catalogue runs");
  const std::string type = runner == "uvx" ? "pypi" : runner == "docker" ? "docker" : "npm";
  const bool pinned = !p.Version.empty() && !CarriesVersion(type, name);
  LaunchLine line;
  line.command = runner;
  line.version = p.Version;
  if (type == "docker") {
    line.args = {"run", "-i", "--rm", pinned ? name + ":" + p.Version : name};
  } else if (type == "pypi") {
    line.args = {pinned ? name + "@" + p.Version : name};
  } else {
    line.args = {"-y", pinned ? name + "@" + p.Version : name};
  }
  return line;
}

}  // namespace corvd::mcpregistry
