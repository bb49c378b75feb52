// The command line of a catalogue package: the runner of its registry, the package at its
// version, and the outside data that is refused rather than run.
#include "mcpregistry/launch.hpp"

#include <gtest/gtest.h>

using namespace corvd;

namespace {

std::string Line(const mcpregistry::LaunchLine& l) {
  std::string s = l.command;
  for (const auto& a : l.args) s += " " + a;
  return s;
}

TEST(LaunchLine, ThePackageAtItsVersionOrTheRefusal) {
  struct Case {
    std::string type, identifier, name, version, hint, want;
  };
  const Case cases[] = {
      {"npm", "@scope/server", "", "1.2.0", "", "npx -y @scope/server@1.2.0"},
      {"npm", "plain", "", "", "", "npx -y plain"},
      {"npm", "@scope/pinned@2.0.0", "", "3.0.0", "", "npx -y @scope/pinned@2.0.0"},
      {"pypi", "mcp-server-time", "", "2025.9.25", "", "uvx mcp-server-time@2025.9.25"},
      {"pypi", "tool==1.0", "", "2.0", "", "uvx tool==1.0"},
      {"docker", "ghcr.io/acme/img", "", "1.4", "", "docker run -i --rm ghcr.io/acme/img:1.4"},
      {"docker", "localhost:5000/img:edge", "", "1.4", "", "docker run -i --rm localhost:5000/img:edge"},
      {"docker", "localhost:5000/img", "", "1.4", "", "docker run -i --rm localhost:5000/img:1.4"},
      // Another registry: the runner its hint names, npx when none; the name when there is no identifier.
      {"oci", "", "acme/img", "2", "docker", "docker run -i --rm acme/img:2"},
      {"", "", "by-name", "1", "uvx", "uvx by-name@1"},
      {"other", "x", "", "", "", "npx -y x"},
      // Refused: another program, an option for a name or version, a blank, no name at all.
      {"other", "x", "", "", "/bin/sh", "package runner \"/bin/sh\" is not one the catalogue runs"},
      {"npm", "--registry=http://evil.example", "", "", "",
       "package name \"--registry=http://evil.example\" cannot be run"},
      {"npm", "ok", "", "-1", "", "package version \"-1\" cannot be run"},
      {"pypi", "two words", "", "", "", "package name \"two words\" cannot be run"},
      {"npm", "ok", "", "1 --x", "", "package version \"1 --x\" cannot be run"},
      {"npm", "", "", "1", "", "package name \"\" cannot be run"},
  };
  for (const auto& c : cases) {
    mcpregistry::Package p;
    p.RegistryType = c.type;
    p.Identifier = c.identifier;
    p.Name = c.name;
    p.Version = c.version;
    p.RuntimeHint = c.hint;
    auto line = mcpregistry::LaunchLineOf(p);
    EXPECT_EQ(line ? Line(*line) : line.error().Message(), c.want) << c.type << " " << c.identifier << c.name;
    if (line) {
      EXPECT_EQ(line->version, c.version);
    }
  }
}

}  // namespace
