#pragma once

namespace corvd::cmd {

// The program's entry: chooses the face (daemon, command, shim) and returns the exit status.
int Main(int argc, char** argv);

}  // namespace corvd::cmd
