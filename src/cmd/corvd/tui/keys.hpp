#pragma once
// Key messages from what the terminal library reads: a character, or a function-key code.
#include <cstdint>

#include "cmd/corvd/tui/model.hpp"

namespace corvd::tui {

// Named function keys, decoupled from the terminal library's numbering.
enum class FunctionKey { Up, Down, Left, Right, PageUp, PageDown, Home, End, Backspace, Delete, Enter, BackTab, Other };

// A typed character (a code point, control characters included).
KeyMsg KeyFromChar(char32_t ch);
KeyMsg KeyFromFunction(FunctionKey key);

}  // namespace corvd::tui
