#pragma once
// Runs a model as a full-screen terminal program on the alternate screen, with keys read from
// the terminal device. The terminal is restored on every way out: the quit command, a failure,
// SIGTERM, SIGHUP or SIGINT (after which the process ends by that signal), and an exception
// from the model (restored first, then the exception goes on).
#include <string>

#include "base/error.hpp"
#include "cmd/corvd/tui/model.hpp"

namespace corvd::tui {

struct ProgramOptions {
  std::string ttyPath = "/dev/tty";
};

base::Status RunProgram(Model& model, const ProgramOptions& opts = {});

}  // namespace corvd::tui
