// `corvd restore-tools`: gives the coding assistant of the current folder its native tools back.
#include "cmd/corvd/restore_tools_cmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/strings.hpp"
#include "blessedstack/blessedstack.hpp"

namespace corvd::cmd {

bool isTerminal() {
  struct stat st {};
  // A failed fstat, as when descriptor 0 is closed, counts as no terminal, so the command below
  // goes on without asking.
  return ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
}

int runRestoreToolsCmd(const std::vector<std::string>&) {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) {
    std::fprintf(stderr, "corvd restore-tools: cannot determine working directory: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string dir = buf;
  struct stat st {};
  // Both tests must hold before the warning: the lock is not stale and the file is there. A
  // missing lock file therefore never prompts, whatever IsLockStale says of it. lstat does not
  // follow links, so a dangling link still counts as present.
  if (!blessedstack::IsLockStale(dir) && ::lstat((dir + "/.claude/settings.json.corvd.lock").c_str(), &st) == 0) {
    std::fprintf(stderr,
                 "corvd restore-tools: WARNING: corvd exec appears to be running (lock file active).\n"
                 "Restoring now will interfere with the active session.\n");
    if (isTerminal()) {
      std::fprintf(stderr, "Proceed anyway? [y/N] ");
      std::string line;
      std::getline(std::cin, line);
      std::string answer = base::ToLower(std::string(base::TrimSpace(line)));
      // Input such as " Yes " is trimmed and lowered to "yes" and accepted. An empty line or end
      // of input means no, and nothing has been changed yet.
      if (answer != "y" && answer != "yes") {
        std::fprintf(stderr, "corvd restore-tools: aborted.\n");
        return 1;
      }
    } else {
      std::fprintf(stderr, "corvd restore-tools: non-interactive mode — proceeding anyway.\n");
    }
  }
  // Reached with no active lock, after a yes, or without a terminal.
  if (auto r = blessedstack::RemoveCorvdDenyEntries(dir); !r) {
    std::fprintf(stderr, "corvd restore-tools: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "corvd: native tool access restored in %s/.claude/settings.json\n", dir.c_str());
  return 0;
}

}  // namespace corvd::cmd
