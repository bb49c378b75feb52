#pragma once
// What an exec session puts into the user's folders, written down in the data folder before it
// is put there, so that whoever finds the session's process gone (the daemon, or the next
// session at the latest) takes it away again: the placeholders and the folders made for them,
// the lines added to repositories' info/exclude, the tools-server entry in the project's
// .mcp.json (with the file as it was, kept here and nowhere the agent can write), the session's
// cache layer, and what the agent could make that programs outside would take as their own (the
// walk of set_aside.hpp, with what was there at the start). The session removes its journal when
// it has undone all of it itself.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sandbox/inventory.hpp"

namespace corvd::sandbox {

struct SessionJournal {
  std::string id;
  int pid = 0;
  uint64_t start = 0;        // the process's start time, so a reused id is not taken for it
  std::string pidNamespace;  // the namespace the id is in; another one cannot tell
  std::string projectRoot;
  bool createdMcpJson = false;  // the project had no .mcp.json before the session
  struct Placeholder {
    std::string path, text;
  };
  std::vector<Placeholder> placeholders;
  std::vector<std::string> folders;  // made for the placeholders, in the order made
  struct Exclude {
    std::string file;   // a repository's info/exclude
    std::string block;  // the text added at its end
    bool createdFile = false;
    bool createdFolder = false;  // info/ itself
  };
  std::vector<Exclude> excludes;
  std::string cacheLayer;
  // The home folder's layer (home_layer.hpp) whose kept data has yet to go back to home; "" once
  // it has, or without a layer.
  std::string homeLayer, home;
  // Files the session writes through and renames (the .mcp.json's temporary): gone if left.
  std::vector<std::string> temporaries;
  // The project's .mcp.json as it was, in the records folder; "" when there was none.
  std::string mcpBackup;
  // The walk at the end: its folders, what they held at the start, and what it has begun to set
  // aside (known again under the new names).
  std::vector<std::string> settleRoots;
  KnownEntries known;
  std::vector<FileId> setAside;
  // Where what is set aside goes: the session's folder in the data folder.
  std::string setAsideFolder;
  // The agents' data folders the agent could write, and a moment before it started: the links
  // made there since go with the session (state_links.hpp), also when it is killed.
  std::vector<std::string> linkFolders;
  std::int64_t linkSince = 0;
  // When the agent ended (nanoseconds since the epoch), written before the end's walk; 0 while it
  // runs, when the journal's last change (touched every few seconds meanwhile) bounds it.
  std::int64_t endedNs = 0;
};

// How often a running session touches its journal, and how long after the last touch it may have
// ended.
inline constexpr int kJournalBeatSeconds = 1;
inline constexpr int kJournalBeatSlackSeconds = 2;

// The journal of this process: its id, start time and PID namespace filled in.
SessionJournal JournalOfThisProcess(const std::string& sessionId, const std::string& projectRoot);
// The journal's file in the records folder.
std::string JournalPath(const std::string& recordFolder, const std::string& sessionId);
base::Status SaveJournal(const std::string& path, const SessionJournal& j);
std::optional<SessionJournal> LoadJournal(const std::string& path);

enum class Liveness { Running, Gone, Unknown };
// Gone once its process has ended (a zombie counts as ended) or its id is another process's;
// Unknown from another PID namespace.
Liveness SessionLiveness(const SessionJournal& j);

// Undoes what the journal lists but the .mcp.json entry: placeholders that are unchanged, the
// folders made when they are empty again, the added exclude lines, the temporaries, the cache
// layer; then sets aside what was made below the walked folders. before is told of each entry
// before it is set aside. Returns the lines of SetAsideMade's report, for a log.
std::vector<std::string> UndoLeftovers(SessionJournal& j, const std::function<void(const FileId&)>& before = {});

// For each journal in the folder whose session is gone: `also` (the caller's part, such as the
// .mcp.json entry and the registration), then UndoLeftovers, then the journal goes. A journal is
// taken by one cleaner at a time. Returns the sessions' ids, each with what was set aside.
struct ReclaimedSession {
  std::string id;
  std::vector<std::string> setAside;
};
std::vector<ReclaimedSession> ReclaimEndedSessions(const std::string& recordFolder,
                                                   const std::function<void(const SessionJournal&)>& also = {});

}  // namespace corvd::sandbox
