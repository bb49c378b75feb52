#pragma once
// A one-line text field with a prompt, a placeholder and an optional password echo.
#include <string>

#include "cmd/corvd/tui/model.hpp"

namespace corvd::tui {

class TextInput {
 public:
  std::string prompt = "> ";
  std::string placeholder;
  // Each character is drawn as "*" instead of itself.
  bool password = false;

  TextInput() = default;
  TextInput(const TextInput&) = default;
  TextInput& operator=(const TextInput&) = default;
  ~TextInput() { Reset(); }

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }
  // Empties the field, overwriting what it held.
  void Reset();
  std::string Value() const;
  void SetValue(std::string_view v);

  // Typing, backspace, delete, left/right, home/end (ctrl+a/ctrl+e), ctrl+u and ctrl+k; only
  // while focused.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  std::u32string value_;
  std::size_t pos_ = 0;
  bool focused_ = false;
};

}  // namespace corvd::tui
