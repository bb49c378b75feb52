#pragma once
// The client files of one session from its start to its end. At the start each file's state is
// kept, and a file that is missing but could be created inside (below a writable folder) is
// made as an empty placeholder (an empty folder for the folders watched), so that the sandbox
// can show it read-only: a mount needs something to cover. At the end every file the session
// could have written and created or changed is reported and, unless kept, removed or restored;
// placeholders and the folders made for them go again. A file that was there as a regular file
// (or a folder) is read-only inside: a change to it came from outside and is left alone. The
// caller writes the placeholders into the session's journal (session_journal.hpp), so that a
// session that was killed leaves nothing the next one cannot take away.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "sandbox/session_journal.hpp"

namespace corvd::sandbox {

class ClientFileWatch {
 public:
  // Told the placeholder files and the folders about to be made (in the order they will be),
  // before any is made: a session writes them into its journal first, so that a kill meanwhile
  // leaves nothing its clean-up does not know of.
  using BeforeMaking = std::function<void(const std::vector<SessionJournal::Placeholder>& files,
                                          const std::vector<std::string>& folders)>;
  // files: the client files; writable: the folders the agent may write below. folders: watched
  // the same way, with an empty folder as their placeholder.
  static ClientFileWatch Start(const std::vector<std::string>& files, const std::vector<std::string>& writable,
                               const std::vector<std::string>& folders = {}, const BeforeMaking& before = {});

  // The placeholder files made (with their text) and the folders made, in the order made.
  std::vector<SessionJournal::Placeholder> Placeholders() const;
  const std::vector<std::string>& MadeFolders() const { return madeFolders_; }

  // One line per file the session created or changed, saying what became of it.
  std::vector<std::string> Finish(bool keep);

 private:
  struct Entry {
    std::string path;
    enum class Kind { Missing, Regular, Link, Other } kind = Kind::Missing;
    std::string bytes;  // the file's contents, or the link's target
    mode_t mode = 0644;
    bool placeholder = false;
    bool folder = false;
    bool writable = false;  // below a writable folder and not covered read-only inside
  };
  std::vector<Entry> entries_;
  std::vector<std::string> madeFolders_;  // in the order made
};

}  // namespace corvd::sandbox
