/*
 * Walks one answer object by hand and copies out the exact text of each function call's arguments,
 * which parsing and re-encoding could alter in spacing or number form. Walk descends only along
 * the path to functionCall and moves past everything else with Skip. Both advance the shared
 * position i_, so a value's text is what lies between i_ before and after it.
 */
#include "llmproxy/raw_args.hpp"

namespace corvd::llmproxy {

namespace {

// A scanner over text already known to be valid JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Levels of the path: 0 answer, 1 candidate, 2 content, 3 part, 4 functionCall.
  bool Walk(int level, std::vector<std::string>& out) {
    Ws();
    if (Peek() == '[') return level == 1 || level == 3 ? Elements(level, out) : Skip();
    if (Peek() != '{') return Skip();
    // Added before the members are read, so the args branch below can fill back(); the members'
    // values go through Skip, which adds no entries.
    if (level == 4) out.emplace_back();
    ++i_;
    for (;;) {
      Ws();
      if (Peek() == '}') {
        ++i_;
        return true;
      }
      std::string key;
      if (!String(&key)) return false;
      Ws();
      ++i_;  // ':'
      Ws();
      const std::size_t start = i_;
      bool ok = true;
      if (level == 0 && key == "candidates")
        ok = Walk(1, out);
      else if (level == 1 && key == "content")
        ok = Walk(2, out);
      else if (level == 2 && key == "parts")
        ok = Walk(3, out);
      else if (level == 3 && key == "functionCall")
        ok = Walk(4, out);
      else
        ok = Skip();
      if (!ok) return false;
      if (level == 4 && key == "args") out.back() = std::string(t_.substr(start, i_ - start));
      Ws();
      if (Peek() == ',') ++i_;
    }
  }

 private:
  // The elements of an array: candidates (level 1) or parts (level 3), each an object.
  bool Elements(int level, std::vector<std::string>& out) {
    ++i_;
    for (;;) {
      Ws();
      if (Peek() == ']') {
        ++i_;
        return true;
      }
      if (!(Peek() == '{' ? Walk(level, out) : Skip())) return false;
      Ws();
      if (Peek() == ',') ++i_;
    }
  }
  bool Skip() {
    Ws();
    char c = Peek();
    if (c == '"') return String(nullptr);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      for (;;) {
        Ws();
        if (Peek() == close) {
          ++i_;
          return true;
        }
        if (i_ >= t_.size() || !Skip()) return false;
        Ws();
        // Colons are passed over like commas, so an object's keys and values are skipped as one
        // flat run of items.
        if (Peek() == ':' || Peek() == ',') ++i_;
      }
    }
    while (i_ < t_.size() && std::string_view(",]} \t\r\n:").find(t_[i_]) == std::string_view::npos) ++i_;
    return true;
  }
  bool String(std::string* out) {
    if (Peek() != '"') return false;
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      if (t_[i_] == '\\') {
        // A backslash and the character after it are taken together, so an escaped quote does not
        // end the string.
        if (out) *out += t_.substr(i_, 2);
        i_ += 2;
        continue;
      }
      if (out) *out += t_[i_];
      ++i_;
    }
    ++i_;
    // An unclosed string leaves i_ beyond the end, which makes this false.
    return i_ <= t_.size();
  }
  void Ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
  }
  char Peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

// A line without function calls gives an empty list; nullopt means that the scan failed.
std::optional<std::vector<std::string>> GeminiRawArgs(std::string_view line) {
  std::vector<std::string> out;
  Scanner s(line);
  if (!s.Walk(0, out)) return std::nullopt;
  return out;
}

}  // namespace corvd::llmproxy
