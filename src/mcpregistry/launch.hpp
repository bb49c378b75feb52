#pragma once
// The command line that starts a catalogue package: what the catalogue shows for an entry and
// what its install records and runs, so the two never differ.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mcpregistry/types.hpp"

namespace corvd::mcpregistry {

struct LaunchLine {
  std::string command;
  std::vector<std::string> args;
  std::string version;  // the package's version, which the line runs when it names one
};

// npm: npx -y name@version; pypi: uvx name@version; docker: docker run -i --rm image:version;
// another registry: the one of these its runtime hint (else its runtime) names, npx when it
// names none. The version is left off when the package names none or its name carries one.
// The catalogue's data comes from outside: another runner, or a name or version that a runner
// could take for an option or that holds a character no registry spells, is refused.
base::Result<LaunchLine> LaunchLineOf(const Package& p);

}  // namespace corvd::mcpregistry
