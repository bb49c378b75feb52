/*
 * Edits a line of text held as whole runes and draws it with a cursor cell. pos_ counts runes, not
 * bytes, and stays between 0 and value_.size(), where the last position means behind the text; the
 * edits in Update rely on that range. UTF-8 is decoded on the way in and encoded again by Value
 * and View.
 */
#include "cmd/corvd/tui/textinput.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "cmd/corvd/tui/style.hpp"
#include "cmd/corvd/tui/text.hpp"

namespace corvd::tui {

void TextInput::Reset() {
  // Must come before clear(), which leaves no elements to overwrite.
  std::fill(value_.begin(), value_.end(), U'\0');
  value_.clear();
  pos_ = 0;
}

std::string TextInput::Value() const {
  std::string out;
  for (char32_t r : value_) base::utf8::AppendRune(out, r);
  return out;
}

void TextInput::SetValue(std::string_view v) {
  Reset();
  for (std::size_t i = 0; i < v.size();) value_ += NextRune(v, i);
  pos_ = value_.size();
}

Cmd TextInput::Update(const Msg& msg) {
  const auto* k = As<KeyMsg>(msg);
  if (!k || !focused_) return {};
  const std::string& t = k->text;
  if (t == "backspace") {
    // The cursor steps back first, so the rune to its left goes: "abc" with pos_ 2 becomes "ac"
    // with pos_ 1.
    if (pos_ > 0) value_.erase(--pos_, 1);
  } else if (t == "delete" || t == "ctrl+d") {
    if (pos_ < value_.size()) value_.erase(pos_, 1);
  } else if (t == "left" || t == "ctrl+b") {
    if (pos_ > 0) --pos_;
  } else if (t == "right" || t == "ctrl+f") {
    if (pos_ < value_.size()) ++pos_;
  } else if (t == "home" || t == "ctrl+a") {
    pos_ = 0;
  } else if (t == "end" || t == "ctrl+e") {
    pos_ = value_.size();
  } else if (t == "ctrl+u") {
    value_.erase(0, pos_);
    pos_ = 0;
  } else if (t == "ctrl+k") {
    value_.erase(pos_);
  } else if (!k->runes.empty()) {
    for (std::size_t i = 0; i < k->runes.size();) {
      const char32_t r = NextRune(k->runes, i);
      // Dropping zero-width runes keeps control characters such as a line break out of the
      // one-line field.
      if (RuneWidth(r) == 0) continue;
      value_.insert(pos_++, 1, r);
    }
  }
  return {};
}

std::string TextInput::View() const {
  const std::string cursorOn = Sgr(false, true, -1);
  std::string out = prompt;
  // The first placeholder rune doubles as the cursor cell, so the hint does not shift when focus
  // changes. Without a placeholder an empty field falls through to the blank cursor at the end.
  if (value_.empty() && !placeholder.empty()) {
    std::size_t i = 0;
    const char32_t first = NextRune(placeholder, i);
    std::string head;
    base::utf8::AppendRune(head, first);
    if (focused_)
      out += cursorOn + head + std::string(kReset);
    else
      out += Sgr(false, false, 240) + head + std::string(kReset);
    out += Sgr(false, false, 240) + placeholder.substr(i) + std::string(kReset);
    return out;
  }
  for (std::size_t i = 0; i < value_.size(); ++i) {
    std::string shown;
    if (password)
      shown = "*";
    else
      base::utf8::AppendRune(shown, value_[i]);
    out += (focused_ && i == pos_) ? cursorOn + shown + std::string(kReset) : shown;
  }
  if (focused_ && pos_ == value_.size()) out += cursorOn + " " + std::string(kReset);
  return out;
}

}  // namespace corvd::tui
