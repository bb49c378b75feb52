// The rules behind the native tools' allow-lists: which commands start an interpreter, the base
// name a command line is stored under, the executables found on a PATH, and a path made
// absolute and clean.
#include "gateway/governance.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "base/strings.hpp"

namespace corvd::gateway {

namespace {

constexpr std::array<std::string_view, 16> kInterpreters = {"bash",    "sh",      "zsh",  "fish",   "dash", "python",
                                                            "python3", "python2", "node", "nodejs", "ruby", "perl",
                                                            "php",     "deno",    "bun",  "lua"};

// The last element of a path: trailing slashes dropped; "/" for only slashes, "." for "".
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// Accepts a listed name alone or followed by a version with an optional dash: python3.11 leaves
// 3.11 after python, and bash-5.2 leaves 5.2. A failed remainder only moves on to the next name,
// so nodejs fails against node and then matches itself, while shfmt matches nothing.
bool IsInterpreterName(std::string_view name) {
  for (auto interp : kInterpreters) {
    if (!name.starts_with(interp)) continue;
    std::string_view rest = name.substr(interp.size());
    if (rest.empty()) return true;
    if (rest.front() == '-') rest.remove_prefix(1);
    // A version: digits and dots, starting with a digit.
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front())) &&
        std::all_of(rest.begin(), rest.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
      return true;
  }
  return false;
}

// Yields git for "/usr/bin/git status", and no value for a line without words.
std::optional<std::string> CommandBaseName(std::string_view commandLine) {
  auto words = base::Fields(commandLine);
  if (words.empty()) return std::nullopt;
  return BaseName(words.front());
}

// Looks through env to the program behind it: "env -i A=1 python3 x.py" skips -i and A=1 and is
// judged by python3. A bare env starts no interpreter.
bool StartsInterpreter(std::string_view commandLine) {
  auto words = base::Fields(commandLine);
  if (words.empty()) return false;
  std::string first = BaseName(words.front());
  if (IsInterpreterName(first)) return true;
  if (first != "env") return false;
  // env's options and NAME=value assignments come before the program it runs.
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("-") || w.find('=') != std::string_view::npos) continue;
    return IsInterpreterName(BaseName(w));
  }
  return false;
}

// When a name occurs in several folders, the earliest one in the PATH wins, as it does when a
// shell looks up a command.
std::vector<PathExecutable> ListPathExecutables(std::string_view pathEnv) {
  std::vector<PathExecutable> out;
  std::set<std::string, std::less<>> listed;
  std::size_t pos = 0;
  // The last piece sets pos to one past the size, which ends the loop. A trailing colon gives one
  // more round with an empty piece, which is skipped.
  while (pos <= pathEnv.size()) {
    std::size_t colon = pathEnv.find(':', pos);
    std::string_view dir = pathEnv.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    pos = colon == std::string_view::npos ? pathEnv.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::string folder(dir);
    DIR* d = ::opendir(folder.c_str());
    // A folder that is absent or unreadable is passed over, and the rest of the PATH is still
    // listed.
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    // Within one folder, in name order, as a sorted directory read gives them.
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
      // Names are recorded only after the checks below pass, so a file without execute permission
      // does not hide an executable of the same name in a later folder.
      if (listed.contains(name)) continue;
      std::string path = folder;
      if (path.back() != '/') path += '/';
      path += name;
      struct stat st {};
      // lstat does not follow links, so a symbolic link is judged by its own mode and not by its
      // target's.
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // Any one of the owner, group and other execute bits is enough; whether this process may run
      // the file is not asked.
      if ((st.st_mode & 0111) == 0) continue;
      listed.insert(name);
      out.push_back({name, path, IsInterpreterName(name)});
    }
  }
  // Drops the PATH order in favour of name order; names are unique by now, so the result is fully
  // determined.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Works on the text alone, without touching the file system or resolving links: "../c/./d" in /a/b
// becomes /a/c/d.
std::string AbsoluteCleanPath(std::string_view path, std::string_view cwd) {
  std::string joined = path.starts_with("/") ? std::string(path) : std::string(cwd) + "/" + std::string(path);
  std::vector<std::string_view> parts;
  // The parts are views into joined, which must stay unchanged until the output is assembled.
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to remove, so surplus ".." parts vanish: /../x becomes /x.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  // No parts left means the root itself; otherwise the result starts with a slash and has none at
  // its end.
  return out.empty() ? "/" : out;
}

}  // namespace corvd::gateway
