#pragma once
// A file with more than one name is one file: a write through the name inside the project lands
// at every other name too. Package managers make such files on purpose (pnpm's store, uv's and
// bun's caches link each package file into every project that uses it), so an agent's line
// appended to a package file in one project would run in each of the user's other projects. The
// walk finds the files below the writable folders whose other names lie elsewhere, and what has
// to go read-only for none of them to be written through.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvd::sandbox {

struct LinkedFiles {
  // Package folders that hold files linked elsewhere (node_modules, pnpm's node_modules/.pnpm, a
  // site-packages), and other folders holding many: read-only as a whole.
  std::vector<std::string> folders;
  // Other files whose other names lie outside the folders walked: read-only one by one.
  std::vector<std::string> files;
  // The walk met more entries than it looks at: what lies beyond was not looked at.
  bool cut = false;
  // Every name the walk found (outside the package folders) of each file that has more than one,
  // by its device and inode: one of them protected protects all.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<std::string>> names;
};

// Walks roots (never following a link, nor into skip), looking at each regular file's count of
// names. A package folder is looked at by the first file of each package in it (a package
// manager links a package's files all or none) and sealed at the first linked one; any other
// linked file counts only when its names are not all below the roots. At most maxEntries files
// are looked at.
LinkedFiles FindLinkedFiles(const std::vector<std::string>& roots, const std::vector<std::string>& skip,
                            std::size_t maxEntries);

}  // namespace corvd::sandbox
