#pragma once
// A stand-in for the user's browser in a test's HOME: an "xdg-open" that records each URL it is
// given and, unless $HOME/hold exists, opens it with curl as a browser would (following the
// authorization server's redirect to the loopback callback).
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {

// The folder holding the stand-in; put it first on the daemon's PATH.
inline std::string OpenerDir(const TempHome& home) {
  const std::string dir = home.Path() + "/bin";
  WriteText(dir + "/xdg-open",
            "#!/bin/sh\necho \"$1\" >> \"$HOME/opened\"\n[ -e \"$HOME/hold\" ] && exit 0\n"
            "exec curl -s -L -o /dev/null \"$1\"\n");
  ::chmod((dir + "/xdg-open").c_str(), 0755);
  return dir;
}

// The daemon's PATH with the stand-in first.
inline std::string PathWithOpener(const TempHome& home) {
  const char* path = std::getenv("PATH");
  return OpenerDir(home) + ":" + (path ? path : "/usr/bin:/bin");
}

// The URLs opened so far, in order.
inline std::vector<std::string> Opened(const TempHome& home) {
  std::vector<std::string> out;
  std::istringstream in(ReadText(home.Path() + "/opened"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace corvd::testing
