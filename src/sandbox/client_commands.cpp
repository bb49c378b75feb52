#include "sandbox/client_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace corvd::sandbox {

namespace {

// Settings files are small; a larger one is read no further (what lies beyond is not looked at).
constexpr size_t kReadLimit = 16 << 20;

std::string ReadNoFollow(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  std::string out;
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  char buf[65536];
  while (out.size() < kReadLimit) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Members whose text is a command line a client runs.
bool CommandKey(std::string_view key) {
  for (const char* k : {"command", "apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper"})
    if (key == k) return true;
  return false;
}

void AddWords(const std::string& line, std::vector<std::string>& out) {
  for (auto& w : CommandWords(line)) out.push_back(std::move(w));
}

// An argument given as one word: itself, and what follows an "=" ("--config=/x/y.js").
void AddArgument(const std::string& arg, std::vector<std::string>& out) {
  out.push_back(arg);
  if (auto eq = arg.find('='); eq != std::string::npos) out.push_back(arg.substr(eq + 1));
}

void Collect(const boost::json::value& v, std::vector<std::string>& out, int depth) {
  if (depth > 64) return;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) Collect(e, out, depth + 1);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [key, member] : v.get_object()) {
    if (key == "corvd-tools") continue;  // the session's own entry: its paths are folders and filters
    if (CommandKey(key)) {
      if (member.is_string()) AddWords(std::string(member.get_string()), out);
      if (member.is_array())
        for (const auto& e : member.get_array())
          if (e.is_string()) AddArgument(std::string(e.get_string()), out);
    }
    if (key == "args" && member.is_array())
      for (const auto& e : member.get_array())
        if (e.is_string()) AddArgument(std::string(e.get_string()), out);
    Collect(member, out, depth + 1);
  }
}

// The quoted texts of `command = ...`, `args = [...]` and `notify = [...]` lines, arrays
// running on over several lines.
void CollectToml(const std::string& text, std::vector<std::string>& out) {
  bool inArray = false;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!inArray) {
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = base::TrimSpace(line.substr(0, eq));
      if (key != "command" && key != "args" && key != "notify") continue;
      line = base::TrimSpace(line.substr(eq + 1));
      inArray = line.starts_with("[");
      if (!inArray) {
        for (auto& w : CommandWords(std::string(line))) out.push_back(std::move(w));
        continue;
      }
    }
    for (size_t i = 0; i < line.size(); ++i) {
      const char q = line[i];
      if (q == ']') {
        inArray = false;
        break;
      }
      if (q != '"' && q != '\'') continue;
      size_t end = line.find(q, i + 1);
      if (end == std::string_view::npos) break;
      AddArgument(std::string(line.substr(i + 1, end - i - 1)), out);
      i = end;
    }
  }
}

// npm, pnpm, yarn and bun, by name or path.
bool IsPackageManager(const std::string& word) {
  const std::string name = word.substr(word.rfind('/') == std::string::npos ? 0 : word.rfind('/') + 1);
  for (const char* m : {"npm", "pnpm", "yarn", "bun"})
    if (name == m) return true;
  return false;
}

std::string Expand(std::string word, const std::string& home, const std::string& project) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"${CLAUDE_PROJECT_DIR}", project}, {"$CLAUDE_PROJECT_DIR", project}, {"${HOME}", home}, {"$HOME", home}})
    if (word.starts_with(name) && !value.empty()) word = std::string(value).append(word, name.size());
  if (word.starts_with("~/") && !home.empty()) word = home + word.substr(1);
  return word;
}

}  // namespace

std::vector<std::string> CommandWords(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  bool any = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      any = true;
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      any = true;
      continue;
    }
    // Blanks and the shell's operators end a word.
    if (std::string_view(" \t\n;|&()<>`").find(c) != std::string_view::npos) {
      if (any || !cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      any = false;
      continue;
    }
    cur += c;
  }
  if (any || !cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> CommandFilesNamedIn(const std::vector<std::string>& settingsFiles, const std::string& home,
                                             const std::string& project) {
  std::vector<std::string> words;
  for (const auto& file : settingsFiles) {
    const std::string text = ReadNoFollow(file);
    if (text.empty()) continue;
    if (file.ends_with(".toml")) {
      CollectToml(text, words);
      continue;
    }
    base::json::ParseLimits limits;
    limits.maxBytes = kReadLimit;
    if (auto v = base::json::Parse(text, limits)) Collect(*v, words, 0);
  }
  std::vector<std::string> out;
  for (const auto& w : words) {
    // A package manager runs the scripts of the project's package.json (npm run lint, npm test,
    // and the install hooks of npm install), whether or not it is there yet.
    if (!project.empty() && IsPackageManager(w)) out.push_back(std::string(project).append("/package.json"));
    // An option (what follows its "=" was taken on its own), a URL, an npm package's name.
    if (w.starts_with("-") || w.starts_with("@") || w.find("://") != std::string::npos) continue;
    std::string path = Expand(w, home, project);
    if (path.find('$') != std::string::npos) continue;
    // A bare word is a file of the project when there is one of that name (bash statusline.sh);
    // otherwise it is a program the client looks up on its search path.
    if (path.find('/') == std::string::npos) {
      if (project.empty() || path.empty() || path == "." || path == "..") continue;
      const std::string file = std::string(project).append("/").append(path);
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(file);
      continue;
    }
    if (!path.starts_with("/")) {
      if (project.empty()) continue;
      path = std::string(project).append("/").append(path);
    }
    path = std::filesystem::path(path).lexically_normal().string();
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    if (path == "/") continue;
    // A word written as a path counts whether or not it exists (the agent could make it); any
    // other only when it names a file.
    const bool written =
        w.starts_with("/") || w.starts_with("~/") || w.starts_with("$") || w.starts_with("./") || w.starts_with("../");
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) continue;
    if (exists || written) out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace corvd::sandbox
