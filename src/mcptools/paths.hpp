#pragma once
// Paths as the tools see them. A path is checked in the form the kernel would open it: links
// followed, ".." applied after them, the longest existing prefix resolved and the rest
// appended. Cleaning ".." in the text first would let "link/../x" or a link to a folder plus
// a new name slip outside an allowed root, so nothing here cleans before resolving.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::mcptools {

// The path made absolute against the working folder, its text otherwise untouched (".." kept
// for Resolve to apply after the links before it).
base::Result<std::string> AbsolutePath(std::string_view path);

// The path with every link of its existing part resolved, as the kernel walks it; the
// missing rest appended. The result holds no link and no "." or ".." element. Fails only on
// a link loop (more than 40 links).
base::Result<std::string> ResolvePath(std::string_view absolute);

// AbsolutePath then ResolvePath.
base::Result<std::string> ResolveGiven(std::string_view path);

// True when target is root or lies below it (whole elements: "/p2" is not below "/p").
bool Within(std::string_view root, std::string_view target);

// The part of target below root ("" for root itself); call only when Within holds.
std::string RelativeBelow(std::string_view root, std::string_view target);

// The path allow-list: an empty list lets every path pass. Each entry loses one trailing
// "/**", then one trailing "**", and is resolved like the target.
class PathAllowList {
 public:
  explicit PathAllowList(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  bool Empty() const { return entries_.empty(); }
  // True when the resolved target lies within one of the entries.
  bool Allows(std::string_view resolvedTarget) const;
  // The resolved target of a path as the agent gave it, or the refusal text: "corvd: cannot
  // resolve path: ..." or the outside-the-list message naming the path as given.
  base::Result<std::string> Check(std::string_view given) const;

 private:
  std::vector<std::string> entries_;
};

}  // namespace corvd::mcptools
