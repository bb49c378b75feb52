/*
 * Turns what the terminal library reads into the key names the models compare against, so that
 * "enter" or "backspace" reads the same whether it came as a control character or as a
 * function-key code.
 */
#include "cmd/corvd/tui/keys.hpp"

#include "base/utf8.hpp"

namespace corvd::tui {

KeyMsg KeyFromChar(char32_t ch) {
  switch (ch) {
    case 9:
      return {"tab", ""};
    case 10:
    case 13:
      return {"enter", ""};
    case 27:
      return {"esc", ""};
    case 8:
    case 127:
      return {"backspace", ""};
    case 0:
      return {"ctrl+@", ""};
    default:
      break;
  }
  // Codes 1 to 26 become letters: 3 gives 'a' + 2, so "ctrl+c". Tab (9), enter (10, 13) and
  // backspace (8) lie in this range and must be picked out above, or 9 would read as "ctrl+i".
  if (ch < 32) return {std::string("ctrl+") + static_cast<char>('a' + ch - 1), ""};
  std::string s;
  base::utf8::AppendRune(s, ch);
  return {s, s};
}

KeyMsg KeyFromFunction(FunctionKey key) {
  switch (key) {
    case FunctionKey::Up:
      return {"up", ""};
    case FunctionKey::Down:
      return {"down", ""};
    case FunctionKey::Left:
      return {"left", ""};
    case FunctionKey::Right:
      return {"right", ""};
    case FunctionKey::PageUp:
      return {"pgup", ""};
    case FunctionKey::PageDown:
      return {"pgdown", ""};
    case FunctionKey::Home:
      return {"home", ""};
    case FunctionKey::End:
      return {"end", ""};
    case FunctionKey::Backspace:
      return {"backspace", ""};
    case FunctionKey::Delete:
      return {"delete", ""};
    case FunctionKey::Enter:
      return {"enter", ""};
    case FunctionKey::BackTab:
      return {"shift+tab", ""};
    case FunctionKey::Other:
      break;
  }
  return {"unknown", ""};
}

}  // namespace corvd::tui
