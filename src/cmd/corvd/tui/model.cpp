/*
 * Builds commands that wrap others: a batch hands its commands back for the loop to start, and a
 * timer waits before making its message.
 */
#include "cmd/corvd/tui/model.hpp"

namespace corvd::tui {

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return Cmd([cmds = std::move(cmds)](const base::Context&) -> Msg { return BatchMsg{cmds}; });
}

Cmd Quit() {
  return Cmd([](const base::Context&) -> Msg { return QuitMsg{}; });
}

Cmd Tick(std::chrono::milliseconds d, std::function<Msg()> fn) {
  return Cmd([d, fn = std::move(fn)](const base::Context& ctx) -> Msg {
    // An interrupted sleep means the program is ending; the empty message is dropped.
    if (!base::SleepFor(ctx, d)) return {};
    return fn();
  });
}

}  // namespace corvd::tui
