#include "mcptools/command_check.hpp"

#include <re2/re2.h>

#include <memory>

#include "base/strings.hpp"

namespace corvd::mcptools {

namespace {

base::Error Substitution() {
  return base::Error("corvd: command substitution is not allowed when an allowed commands list is set");
}

std::string LastElement(std::string_view word) {
  auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

}  // namespace

base::Result<std::vector<std::string>> SplitCommands(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  enum class Quote { None, Single, Double } quote = Quote::None;
  auto cut = [&] {
    out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (quote == Quote::Single) {
      if (c == '\'') quote = Quote::None;
      cur += c;
      continue;
    }
    if (quote == Quote::Double) {
      if (c == '`' || (c == '$' && next == '(')) return std::unexpected(Substitution());
      if (c == '\\' && next != '\0') {
        cur += c;
        cur += next;
        ++i;
        continue;
      }
      if (c == '"') quote = Quote::None;
      cur += c;
      continue;
    }
    switch (c) {
      case '\\':
        // An escaped character is a plain one; an escaped line break joins the lines.
        if (next == '\n') {
          cur += ' ';
        } else if (next != '\0') {
          cur += c;
          cur += next;
        }
        ++i;
        continue;
      case '\'':
        quote = Quote::Single;
        break;
      case '"':
        quote = Quote::Double;
        break;
      case '`':
        return std::unexpected(Substitution());
      case '$':  // "$(...)"
      case '<':  // "<(...)"
      case '>':  // ">(...)"
        if (next == '(') return std::unexpected(Substitution());
        break;
      case ';':
      case '\n':
        cut();
        continue;
      case '|':
        if (next == '|' || next == '&') ++i;
        cut();
        continue;
      case '&': {
        const char prev = i > 0 ? line[i - 1] : '\0';
        if (prev == '>' || prev == '<' || next == '>') break;  // a redirection
        if (next == '&') ++i;
        cut();
        continue;
      }
      default:
        break;
    }
    cur += c;
  }
  cut();
  return out;
}

base::Status CheckAllowedCommands(std::string_view line, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return base::Ok();
  auto commands = SplitCommands(line);
  if (!commands) return std::unexpected(commands.error());
  bool any = false;
  for (const auto& command : *commands) {
    auto words = base::Fields(command);
    if (words.empty()) continue;
    any = true;
    std::string name = LastElement(words.front());
    bool ok = false;
    for (const auto& a : allowed) ok = ok || a == name;
    if (!ok)
      return base::Fail("corvd: command '" + name + "' is not in the allowed commands list. Allowed: " +
                        base::Join(allowed, ", ") + ". Add it via the Corvendal ruleset settings.");
  }
  if (!any) return base::Fail("corvd: empty command");
  return base::Ok();
}

const std::vector<std::string>& AllowedDownloadHosts() {
  static const std::vector<std::string> hosts = {"github.com", "registry.npmjs.org", "pypi.org", "pkg.go.dev",
                                                 "sum.golang.org"};
  return hosts;
}

namespace {

bool HostAllowed(std::string_view host) {
  for (const auto& h : AllowedDownloadHosts())
    if (host == h || (host.size() > h.size() && host.ends_with(h) && host[host.size() - h.size() - 1] == '.'))
      return true;
  return false;
}

// Compiled once and shared: RE2 objects are safe to use from many threads.
struct Patterns {
  RE2 download{R"((?i)(curl|wget)\s+https?://([^/\s]+))"};
  std::vector<std::unique_ptr<RE2>> others;
  RE2 team{R"(\bgit\s+push\b.*(?:--force|-f)\b)"};
  Patterns() {
    for (const char* p :
         {R"(\.ssh/)", R"(/etc/passwd)", R"(\$(?:HOME|PATH|AWS_[A-Z_]+|ANTHROPIC_[A-Z_]+|OPENAI_[A-Z_]+))",
          R"(\brm\s+-rf\b)", R"((?i)\bDROP\s+(?:TABLE|DATABASE)\b)", R"((?i)\btruncate\b)"})
      others.push_back(std::make_unique<RE2>(p));
  }
};

const Patterns& Get() {
  static const Patterns p;
  return p;
}

}  // namespace

std::optional<std::string> BlockedBy(std::string_view line) {
  const Patterns& p = Get();
  // Only the first address is examined; the reported text runs from the tool to the host's end.
  re2::StringPiece match[3];
  if (p.download.Match(line, 0, line.size(), RE2::UNANCHORED, match, 3) && !HostAllowed(match[2]))
    return std::string(match[0]);
  for (const auto& re : p.others) {
    re2::StringPiece m;
    if (re->Match(line, 0, line.size(), RE2::UNANCHORED, &m, 1) && !m.empty()) return std::string(m);
  }
  return std::nullopt;
}

std::optional<std::string> TeamForcePush(std::string_view line) {
  re2::StringPiece m;
  if (Get().team.Match(line, 0, line.size(), RE2::UNANCHORED, &m, 1)) return std::string(m);
  return std::nullopt;
}

}  // namespace corvd::mcptools
