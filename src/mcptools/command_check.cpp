/*
 * Judges a shell line from its text alone, in two independent ways. For the allow-list, the line
 * is cut into simple commands, each piece is broken into words and redirections, and the first
 * word that bash would run is compared with the list. What cannot be worked out from the text is
 * refused rather than guessed. The pattern checks skip this parsing: they search the whole raw
 * line with regular expressions and return the matched text. The splitter leaves quotes and
 * backslashes in its pieces, because the tokenizer has to read them again.
 */
#include "mcptools/command_check.hpp"

#include <re2/re2.h>

#include <memory>

#include "base/strings.hpp"

namespace corvd::mcptools {

namespace {

base::Error Substitution() {
  return base::Error("corvd: command substitution is not allowed when an allowed commands list is set");
}

base::Error Unparsed(std::string_view why) {
  return base::Error("corvd: the command cannot be checked against the allowed commands list: " + std::string(why));
}

// "/usr/bin/git" gives "git"; a word without a slash is returned whole.
std::string LastElement(std::string_view word) {
  auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}

// One word or redirection operator of a simple command, as bash reads it.
struct Token {
  bool redirection = false;
  std::string raw;       // the text as written
  std::string value;     // after quote removal
  bool expands = false;  // holds "$" outside single quotes: its value is not known here
  bool globs = false;    // holds an unquoted "*", "?", "[" or "{": bash may rewrite it
  // Set by a quote or a backslash anywhere in the word. It matters before a redirection: in "echo
  // '2'>f" the 2 is an argument, not a descriptor.
  bool quoted = false;
};

// "NAME=", "NAME+=" or "NAME[...]=" at the start of a word: an assignment, not a command.
bool IsAssignment(const Token& t) {
  // Reads the raw text, not the value: bash takes "X"=1 with a quoted name as a command, and here
  // the leading quote fails the name test.
  const std::string& w = t.raw;
  std::size_t i = 0;
  if (w.empty() || !IsNameStart(w[0])) return false;
  while (i < w.size() && IsNameChar(w[i])) ++i;
  // For "a[0]=x" the bracket closes at index 3, so the test for "=" looks at index 4.
  if (i < w.size() && w[i] == '[') {
    auto close = w.find(']', i);
    if (close == std::string::npos) return false;
    i = close + 1;
  }
  if (i < w.size() && w[i] == '+') ++i;
  return i < w.size() && w[i] == '=';
}

// A word before a redirection operator that names the descriptor ("2>", "{fd}>").
bool IsDescriptor(const Token& t) {
  if (t.quoted || t.raw.empty()) return false;
  if (t.raw.find_first_not_of("0123456789") == std::string::npos) return true;
  // The size test excludes "{}", which has no name between its braces.
  if (t.raw.size() < 3 || t.raw.front() != '{' || t.raw.back() != '}' || !IsNameStart(t.raw[1])) return false;
  for (std::size_t i = 2; i + 1 < t.raw.size(); ++i)
    if (!IsNameChar(t.raw[i])) return false;
  return true;
}

// The words and redirections of one simple command (a piece from SplitCommands).
base::Result<std::vector<Token>> Tokenize(std::string_view part) {
  std::vector<Token> out;
  Token cur;
  // Kept apart from cur being empty, because a quoted empty word ("") is still a word and must
  // produce a token.
  bool inWord = false;
  auto flush = [&] {
    if (inWord) out.push_back(std::move(cur));
    cur = Token{};
    inWord = false;
  };
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const char next = i + 1 < part.size() ? part[i + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\n') {
      flush();
      continue;
    }
    if (c == '<' || c == '>' || (c == '&' && next == '>')) {
      // In "2>err" the word "2" belongs to the operator and is discarded. In "echo>out" the word
      // "echo" is pushed first. In "echo 2 >out" the space has already pushed "2" as an argument.
      if (inWord && !IsDescriptor(cur)) flush();
      cur = Token{};
      inWord = false;
      // Longest operator first.
      static constexpr std::string_view kOps[] = {"&>>", "<<<", "<<-", "&>", "<<", "<>",
                                                  "<&",  ">>",  ">|",  ">&", "<",  ">"};
      std::string_view op;
      for (auto o : kOps)
        if (part.substr(i).starts_with(o)) {
          // A match is certain: the branch is entered only on "<", ">" or "&>", and all three are
          // in the table.
          op = o;
          break;
        }
      out.push_back(Token{.redirection = true, .raw = std::string(op), .value = std::string(op)});
      // One less than the operator's length, since the loop adds one itself.
      i += op.size() - 1;
      continue;
    }
    // Characters that SplitCommands leaves in a piece but that belong to no word or redirection,
    // such as the parentheses of a subshell "(ls)".
    if (c == '&' || c == '(' || c == ')' || c == ';' || c == '|')
      return std::unexpected(Unparsed(std::string("unexpected '") + c + "'"));
    inWord = true;
    if (c == '\\') {
      if (next == '\0') return std::unexpected(Unparsed("a trailing backslash"));
      cur.raw += c;
      cur.raw += next;
      // Only the value loses the backslash: l\s has the value "ls", which is the name bash would
      // run.
      cur.value += next;
      cur.quoted = true;
      ++i;
      continue;
    }
    if (c == '\'') {
      // Nothing is special between single quotes, so a "$" there does not set expands.
      auto close = part.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected(Unparsed("an unterminated quote"));
      cur.raw += part.substr(i, close - i + 1);
      cur.value += part.substr(i + 1, close - i - 1);
      cur.quoted = true;
      i = close;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (; j < part.size() && part[j] != '"'; ++j) {
        // An escaped "\$" never reaches this test, because the branch below steps over both
        // characters.
        if (part[j] == '$') cur.expands = true;
        if (part[j] == '\\' && j + 1 < part.size()) {
          const char e = part[j + 1];
          // Inside double quotes a backslash escapes only these characters; before others bash
          // keeps it, so "a\b" has the value a\b.
          if (e != '"' && e != '\\' && e != '$' && e != '`') cur.value += '\\';
          cur.value += e;
          ++j;
          continue;
        }
        cur.value += part[j];
      }
      if (j >= part.size()) return std::unexpected(Unparsed("an unterminated quote"));
      cur.raw += part.substr(i, j - i + 1);
      cur.quoted = true;
      i = j;
      continue;
    }
    if (c == '$') cur.expands = true;
    // Only a mark at this point: FindCommandWord refuses it in the command word, while "ls *.txt"
    // passes.
    if (c == '*' || c == '?' || c == '[' || c == '{') cur.globs = true;
    cur.raw += c;
    cur.value += c;
  }
  flush();
  return out;
}

struct CommandWord {
  std::string name;  // the last path element of the command word
  bool found = false;
};

// The command word of a simple command: leading assignments and every redirection with its
// target are skipped, since bash runs neither as the command.
base::Result<CommandWord> FindCommandWord(std::string_view part) {
  // Example: "X=1 2>err /bin/ls -l" skips the assignment, then the operator with its target "err",
  // and yields "ls".
  auto tokens = Tokenize(part);
  if (!tokens) return std::unexpected(tokens.error());
  CommandWord out;
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const Token& t = (*tokens)[i];
    if (t.redirection) {
      if (i + 1 >= tokens->size() || (*tokens)[i + 1].redirection)
        return std::unexpected(Unparsed("a redirection without a target"));
      ++i;
      continue;
    }
    // The loop goes on after the word is found so that a later redirection without a target is
    // still refused.
    if (out.found) continue;  // arguments
    // Tested before expansions, so "X=$HOME ls" is accepted: the unknown value is not the command.
    if (IsAssignment(t)) continue;
    if (t.expands) return std::unexpected(Unparsed("the command word '" + t.raw + "' holds an expansion"));
    if (t.globs) return std::unexpected(Unparsed("the command word '" + t.raw + "' holds a pattern"));
    out.name = LastElement(t.value);
    out.found = true;
  }
  return out;
}

}  // namespace

// Quoting is tracked only to tell which separators count. Pieces can be empty: "ls;" gives "ls"
// and "".
base::Result<std::vector<std::string>> SplitCommands(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  enum class Quote { None, Single, Double } quote = Quote::None;
  auto cut = [&] {
    out.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next piece.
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
      // Double quotes do not stop bash from running a substitution. "$((" is refused too, since it
      // begins with "$(".
      if (c == '`' || (c == '$' && next == '(')) return std::unexpected(Substitution());
      if (c == '\\' && next == '\n') {
        ++i;
        continue;
      }
      // Both characters are copied at once, so an escaped quote does not close the string and an
      // escaped backtick is not refused.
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
        // An escaped character is a plain one; an escaped line break joins the lines, as
        // bash does ("ls\<newline>cpu" runs "lscpu").
        if (next != '\n' && next != '\0') {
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
        // Takes the two-character operator whole, so its second character does not start another
        // cut.
        if (next == '|' || next == '&') ++i;
        cut();
        continue;
      case '&': {
        const char prev = i > 0 ? line[i - 1] : '\0';
        // In "2>&1" the "&" follows ">", and in "&>log" it precedes one; neither ends the command.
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

// Stops at the first command that fails, so one command off the list refuses the whole line.
base::Status CheckAllowedCommands(std::string_view line, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return base::Ok();
  auto commands = SplitCommands(line);
  if (!commands) return std::unexpected(commands.error());
  bool any = false;
  for (const auto& command : *commands) {
    // Blank pieces come from a trailing separator or an empty line and are skipped; if all are
    // blank, the line is refused as empty below.
    if (base::Fields(command).empty()) continue;
    any = true;
    auto word = FindCommandWord(command);
    if (!word) return std::unexpected(word.error());
    // Only assignments and redirections: nothing on the list runs, and a redirection alone
    // still creates or truncates a file.
    if (!word->found)
      return std::unexpected(Unparsed("no command word in '" + std::string(base::TrimSpace(command)) + "'"));
    const std::string& name = word->name;
    bool ok = false;
    // The comparison is exact, including case.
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
  // For "raw.github.com" the character before the suffix is at index 14 - 10 - 1 = 3, a dot, so it
  // passes. "notgithub.com" has a "t" there and fails.
  for (const auto& h : AllowedDownloadHosts())
    if (host == h || (host.size() > h.size() && host.ends_with(h) && host[host.size() - h.size() - 1] == '.'))
      return true;
  return false;
}

// Compiled once and shared: RE2 objects are safe to use from many threads.
struct Patterns {
  // Group 1 is the tool and group 2 the host, which runs up to the next slash or white space.
  RE2 download{R"((?i)(curl|wget)\s+https?://([^/\s]+))"};
  std::vector<std::unique_ptr<RE2>> others;
  // "--force-with-lease" matches as well, because a word boundary lies between "force" and the
  // dash after it.
  RE2 team{R"(\bgit\s+push\b.*(?:--force|-f)\b)"};
  Patterns() {
    for (const char* p :
         {R"(\.ssh/)", R"(/etc/passwd)", R"(\$(?:HOME|PATH|AWS_[A-Z_]+|ANTHROPIC_[A-Z_]+|OPENAI_[A-Z_]+))",
          R"(\brm\s+-rf\b)", R"((?i)\bDROP\s+(?:TABLE|DATABASE)\b)", R"((?i)\btruncate\b)"})
      others.push_back(std::make_unique<RE2>(p));
  }
};

const Patterns& Get() {
  // Built on the first call; C++ makes other threads wait until that is done.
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
  // The order of the list decides which text is reported when several patterns match.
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
