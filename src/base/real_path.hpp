#pragma once
// One spelling per place in the file system: the same folder reached through a link, with "//",
// "." or a trailing "/" compares equal to itself only once each is spelt this way.
#include <string>

namespace corvd::base {

// The absolute path with every link resolved, "." and ".." taken out, slashes made single and no
// trailing "/" (but for "/" itself). What does not exist keeps its names after the last part
// that does; a dangling link is followed to where it points, as a later create through it would.
// A relative path is taken against the working folder; "" stays "".
std::string RealPathOf(const std::string& path);

// The path with "." and ".." taken out lexically and no trailing "/" (but for "/"); links are not
// looked at.
std::string LexicalPath(const std::string& path);

// True when path is root or lies below it (both spelt alike).
bool PathUnder(const std::string& path, const std::string& root);

}  // namespace corvd::base
