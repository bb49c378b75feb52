#pragma once
// The terminal UI's model contract: one model on one event loop with Init, Update and View;
// commands run on background threads and each reports by one message; a batch runs several
// commands together; a timer yields its message after a delay; the quit command ends the
// program. Messages are values of any copyable type, told apart by type.
#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"

namespace corvd::tui {

using Msg = std::any;

// A command: work for a background thread that ends in one message (an empty Msg for none).
// A default-constructed Cmd is "no command". The context ends when the program does.
struct Cmd {
  std::function<Msg(const base::Context&)> run;

  Cmd() = default;
  explicit Cmd(std::function<Msg(const base::Context&)> fn) : run(std::move(fn)) {}
  explicit operator bool() const { return static_cast<bool>(run); }
};

// A key's text form: "q", "ctrl+c", "1", "up", "pgdown", "backspace", "delete", "tab", "esc",
// "enter", " " for the space bar, or the typed character itself.
struct KeyMsg {
  std::string text;
  // The typed characters (UTF-8) for a printable key; empty for named keys.
  std::string runes;
};

// The terminal's size, sent at start and on every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

struct QuitMsg {};

// Several commands to start together (what Batch yields; the program starts each).
struct BatchMsg {
  std::vector<Cmd> cmds;
};

// Drops empty commands: none gives no command, one gives that command.
Cmd Batch(std::vector<Cmd> cmds);
Cmd Quit();
// Yields fn() after d, unless the program ends first.
Cmd Tick(std::chrono::milliseconds d, std::function<Msg()> fn);

template <typename T>
const T* As(const Msg& m) {
  return std::any_cast<T>(&m);
}

// One line of a key help: the keys and what they do.
struct KeyHelp {
  std::string keys;
  std::string does;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
  // True while a text field of the model has focus: every key is then text for it, and whoever
  // holds the model hands it every key.
  virtual bool Capturing() const { return false; }
  // The keys the model takes in its present state, for the help screen.
  virtual std::vector<KeyHelp> Keys() const { return {}; }
};

}  // namespace corvd::tui
