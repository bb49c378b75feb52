#pragma once
// Where the writing tools write. Inside the project, a session with a shadow workspace stages
// the file there (the same path below the shadow root); anywhere else the file itself is
// written. The project root and shadow root are resolved like every target, so a project
// below a linked folder is recognised and a link cannot carry a write out of either.
#include <optional>
#include <string>
#include <string_view>

#include "mcptools/open_checked.hpp"

namespace corvd::mcptools {

struct WriteScope {
  std::string projectRoot;  // resolved; empty when none was given
  std::string shadowRoot;   // resolved; empty when the session stages nothing
};

WriteScope ResolveScope(std::string_view projectRoot, std::string_view shadowRoot);

// A resolved target outside the project root; nothing is outside without a project root.
bool OutsideProject(const WriteScope& scope, std::string_view target);

// The staged copy of a target inside the project of a shadow session; none otherwise.
std::optional<Below> StagedCopy(const WriteScope& scope, std::string_view target);

}  // namespace corvd::mcptools
