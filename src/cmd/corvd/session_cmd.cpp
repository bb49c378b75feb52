// `corvd session [status|diff|apply|discard] [--session-id ID]`: review of shadow workspaces;
// `corvd session home [--session-id ID [--remove]]`: what sessions left in their home layers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <variant>

#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/restore_tools_cmd.hpp"
#include "http/client.hpp"
#include "platform/paths.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/home_layer.hpp"
#include "sandbox/sandbox_record.hpp"
#include "sandbox/session_journal.hpp"
#include "session/shadow.hpp"

namespace corvd::cmd {

namespace {

// Lets a user inspect, apply or discard what a session changed in its shadow workspace, and look
// at or remove its home layer. runSessionCmd sends status and home to their own functions; diff,
// apply and discard first go through Choose, which yields a workspace with its project root, or an
// exit status. The daemon's list of running sessions supplies the default session and the ACTIVE
// marks in status, while home judges activity from the session's journal on disk. Apply and home
// removal change files only after their own checks: a confirmation for the first, a liveness test
// for the second.
struct ExecSessionSummary {
  std::string id, profile, project_root, registered_at;
};

// The daemon's running exec sessions; none when it does not answer.
std::vector<ExecSessionSummary> RunningSessions() {
  http::Client client(DaemonClientOptions());
  http::ClientRequest req;
  req.url = DaemonBaseURL() + "/api/exec-sessions";
  auto r = client.Do(base::Context::Background(), req);
  std::vector<ExecSessionSummary> out;
  // An unreachable daemon, an error status and an unreadable body all give the same empty list, so
  // callers cannot tell them from a daemon without sessions.
  if (!r || r->status != 200) return out;
  auto v = base::json::Parse(r->body);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    // One element that is not an object discards the whole list, including the entries already
    // read; a missing or non-text field only becomes an empty string.
    if (!e.is_object()) return {};
    ExecSessionSummary s;
    auto text = [&](const char* k) {
      const auto* m = e.get_object().if_contains(k);
      return m && m->is_string() ? std::string(m->get_string()) : std::string();
    };
    s.id = text("id");
    s.profile = text("profile");
    s.project_root = text("project_root");
    s.registered_at = text("registered_at");
    out.push_back(std::move(s));
  }
  return out;
}

// The two folders that diff and apply compare: the session's shadow workspace and the project it
// stands for. Choose returns it only once the workspace is known to exist as a folder.
struct Chosen {
  std::string workspace;
  std::string projectRoot;
};

// The session a sub-command works on, or the exit status when there is none.
std::variant<Chosen, int> Choose(const std::string& flagID) {
  auto base = session::SessionsBaseDir();
  if (!base) {
    std::fprintf(stderr, "corvd session: cannot determine sessions directory: %s\n", base.error().Message().c_str());
    return 1;
  }
  Chosen c;
  std::string id = flagID;
  // With an explicit id the daemon is not asked, so ended sessions work too. The project root is
  // then the current folder, which means the command has to be run from the project's root for
  // diff and apply to compare the right trees.
  if (!id.empty()) {
    char buf[4096];
    c.projectRoot = ::getcwd(buf, sizeof buf) ? buf : ".";
  } else {
    auto running = RunningSessions();
    if (running.empty()) {
      std::fprintf(stderr, "corvd session: no active sessions found. Use --session-id to specify.\n");
      return 1;
    }
    // The newest registration is the session the user most likely means.
    auto newest = std::max_element(running.begin(), running.end(),
                                   [](const auto& a, const auto& b) { return a.registered_at < b.registered_at; });
    // The list is not empty here, so max_element points at a real entry. The times are compared as
    // text, which gives the order in time only while they share one sortable format:
    // "2024-05-02T08:00" ranks above "2024-05-01T23:00".
    id = newest->id;
    c.projectRoot = newest->project_root;
  }
  // Checked before the id becomes part of a path, whether it came from the flag or from the
  // daemon.
  if (!session::ValidSessionID(id)) {
    std::fprintf(stderr, "corvd session: invalid session id %s: must be a plain folder name\n",
                 base::Quote(id).c_str());
    return 1;
  }
  c.workspace = *base + "/" + id + "/workspace";
  struct stat st {};
  if (::stat(c.workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "corvd session: shadow workspace not found at %s\nWas this session started with --shadow?\n",
                 c.workspace.c_str());
    return 1;
  }
  return c;
}

// A path as status shows it: quoted, with escapes, only when it holds a character a terminal
// would act on.
std::string Shown(const std::string& path) {
  return session::HasControlCharacters(path) ? session::ShownName(path) : path;
}

// Lists the session folders on disk and adds what the daemon knows about them. The folders decide
// what is shown: a running session without a folder does not appear, and without the daemon every
// session is shown from its stored information alone.
int Status() {
  auto base = session::SessionsBaseDir();
  if (!base) {
    std::fprintf(stderr, "corvd session status: %s\n", base.error().Message().c_str());
    return 1;
  }
  std::map<std::string, std::string> running;
  for (const auto& s : RunningSessions()) running[s.id] = s.project_root;
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code forms keep a missing or unreadable folder from throwing; the error ends the
  // loop and is looked at after it.
  for (std::filesystem::directory_iterator it(*base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // symlink_status does not follow links, so a link to a folder is not taken for a session.
    if (it->symlink_status(e2).type() == std::filesystem::file_type::directory)
      names.push_back(it->path().filename().string());
  }
  if (ec) {
    std::fprintf(stderr, "No sessions found (sessions directory does not exist).\n");
    return 0;
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto info = session::ReadSessionInfo(*base, name);
    // For a running session the daemon's project root replaces the one read from disk.
    if (auto it = running.find(name); it != running.end()) {
      info.Active = true;
      info.ProjectRoot = it->second;
    }
    struct stat st {};
    // Changes can be counted only against a known project root and an existing workspace;
    // otherwise the count stays as ReadSessionInfo set it.
    if (!info.ProjectRoot.empty() && ::stat(info.WorkspacePath.c_str(), &st) == 0)
      if (auto files = session::ListChangedFiles(info.WorkspacePath, info.ProjectRoot))
        info.Changes = static_cast<int>(files->size());
    // Shows at most eight characters of the name, so "0123456789ab" appears as "01234567". The
    // --session-id flag needs the full name, since Choose builds the path from it.
    std::printf("[%s] session %s\n", info.Active ? "ACTIVE" : "ended", name.substr(0, 8).c_str());
    if (!info.ProjectRoot.empty()) std::printf("  project: %s\n", Shown(info.ProjectRoot).c_str());
    std::printf("  shadow:  %s\n", Shown(info.WorkspacePath).c_str());
    std::printf("  changes: %d file(s)\n", info.Changes);
    std::printf("  disk:    %.1f MB\n", info.SizeMB);
    if (!info.Created.empty()) std::printf("  created: %s\n", info.Created.c_str());
    std::printf("\n");
  }
  if (names.empty()) std::fprintf(stderr, "No sessions found.\n");
  return 0;
}

// One answer from the terminal: true for "y".
bool Yes() {
  std::printf("[y/N] ");
  // The prompt ends without a newline, so it is flushed to be visible before the read blocks.
  std::fflush(stdout);
  std::string word;
  // At end of input the word stays empty and counts as no. " Y " is a yes after trimming and
  // lowering, but "yes" is not.
  std::getline(std::cin, word);
  return base::ToLower(std::string(base::TrimSpace(word))) == "y";
}

// Lists the changes, asks once for the whole set, then again for each name with control
// characters, and hands the agreed names to ApplySession. Having nothing to apply or answering no
// ends with status 0; only a failed listing or a failed apply gives 1. Conflicts are reported but
// do not change the status.
int Apply(const Chosen& c) {
  auto cs = session::ListChanges(c.workspace, c.projectRoot);
  if (!cs) {
    std::fprintf(stderr, "corvd session apply: %s\n", cs.error().Message().c_str());
    return 1;
  }
  for (const auto& f : cs->conflicts)
    std::fprintf(stderr, "corvd session apply: conflict — %s changed in the project too; resolve it by hand\n",
                 session::ShownName(f).c_str());
  if (cs->changed.empty()) session::PrintLeftOut(cs->leftOut);
  if (cs->changed.empty()) {
    std::fprintf(stderr, "corvd session apply: no staged changes to apply.\n");
    return 0;
  }
  std::printf("Apply %zu staged change(s) to %s?\n", cs->changed.size(), Shown(c.projectRoot).c_str());
  for (const auto& f : cs->changed) std::printf("  %s\n", session::ShownName(f).c_str());
  if (!Yes()) {
    std::fprintf(stderr, "Aborted.\n");
    return 0;
  }
  // A name with control characters may have shown something else than it is: each such name is
  // asked about again, on its own, and left out unless the user says yes.
  std::vector<std::string> agreed;
  for (const auto& f : cs->changed) {
    if (session::HasControlCharacters(f)) {
      std::printf("The name %s holds control characters; apply it too?\n", session::ShownName(f).c_str());
      if (!Yes()) {
        std::fprintf(stderr, "corvd session apply: left out %s\n", session::ShownName(f).c_str());
        continue;
      }
    }
    agreed.push_back(f);
  }
  // Reached when every changed name held control characters and each was refused; ApplySession is
  // not called with an empty list.
  if (agreed.empty()) {
    std::fprintf(stderr, "Aborted.\n");
    return 0;
  }
  if (auto st = session::ApplySession(c.workspace, c.projectRoot, &agreed); !st) {
    std::fprintf(stderr, "corvd session apply: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

// A session whose process still runs: its home layer is in use.
bool StillRunning(const std::string& dataDir, const std::string& id) {
  // A journal that cannot be loaded counts as not running, so a layer without one can still be
  // removed. Any liveness other than Gone counts as running, which keeps the layer in doubtful
  // cases.
  auto j = sandbox::LoadJournal(sandbox::JournalPath(sandbox::RecordFolder(dataDir), id));
  return j && sandbox::SessionLiveness(*j) != sandbox::Liveness::Gone;
}

// What sessions left in their home layers: every session's count, one session's entries, or its
// removal.
int Home(const std::vector<std::string>& args) {
  base::FlagSet flags("session home");
  std::string& id = flags.String("session-id", "", "exec session ID (default: every session that left something)");
  bool& remove = flags.Bool("remove", false, "remove what the session left in its home layer");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);
  auto dataDir = platform::DataDir();
  if (!dataDir) {
    std::fprintf(stderr, "corvd session home: %s\n", dataDir.error().Message().c_str());
    return 1;
  }
  const std::string base = *dataDir + "/exec-home";
  // Bounds the entries requested per layer. A result that reaches it is reported as "at least",
  // because the real number may be higher.
  constexpr size_t kMostShown = 1000;
  if (id.empty()) {
    // Removal works on one named session only; without an id it is refused rather than applied to
    // every layer.
    if (remove) {
      std::fprintf(stderr, "corvd session home: --remove takes the session's id (--session-id)\n");
      return 1;
    }
    std::vector<std::string> names;
    std::error_code ec;
    // A missing exec-home folder leaves the list empty and ends in "No home layers found." with
    // status 0.
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
      if (std::error_code e2; it->symlink_status(e2).type() == std::filesystem::file_type::directory)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const auto entries = sandbox::LayerEntries(base + "/" + name + "/upper", kMostShown);
      // The wording follows the count: 0 gives "0 entries", 1 gives "1 entry", and 1000 gives "at
      // least 1000 entries".
      std::printf("[%s] session %s: %s%zu entr%s in %s/upper\n", StillRunning(*dataDir, name) ? "ACTIVE" : "ended",
                  Shown(name).c_str(), entries.size() >= kMostShown ? "at least " : "", entries.size(),
                  entries.size() == 1 ? "y" : "ies", Shown(base + "/" + name).c_str());
    }
    if (names.empty()) std::fprintf(stderr, "No home layers found.\n");
    return 0;
  }
  // The id becomes part of the folder that --remove deletes, so it must be a plain name before the
  // path is built.
  if (!session::ValidSessionID(id)) {
    std::fprintf(stderr, "corvd session home: invalid session id %s: must be a plain folder name\n",
                 base::Quote(id).c_str());
    return 1;
  }
  const std::string folder = base + "/" + id;
  struct stat st {};
  // lstat looks at the entry itself, so a link in place of the folder is not accepted as a home
  // layer.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "corvd session home: session %s left no home layer\n", Shown(id).c_str());
    return 1;
  }
  if (remove) {
    // Tested before anything is deleted, since a running session still uses its layer.
    if (StillRunning(*dataDir, id)) {
      std::fprintf(stderr, "corvd session home: session %s still runs; its home layer stays\n", Shown(id).c_str());
      return 1;
    }
    sandbox::RemoveLayer(folder);
    // Success is judged by looking for the folder again: if it is still there, part of the layer
    // may remain and the status is 1.
    if (::lstat(folder.c_str(), &st) == 0) {
      std::fprintf(stderr, "corvd session home: %s could not be removed whole\n", Shown(folder).c_str());
      return 1;
    }
    std::fprintf(stderr, "Removed the home layer of session %s.\n", Shown(id).c_str());
    return 0;
  }
  const auto entries = sandbox::LayerEntries(folder + "/upper", kMostShown);
  std::printf("What session %s wrote outside the project, in %s/upper (none of it is in your home folder):\n",
              Shown(id).c_str(), Shown(folder).c_str());
  for (const auto& e : entries) std::printf("  %s\n", Shown(e).c_str());
  if (entries.size() >= kMostShown) std::printf("  ... (more not shown)\n");
  return 0;
}

}  // namespace

// Checks run from cheap to specific: the subcommand word, the terminal for apply, the flags, then
// the session itself. Without arguments the word is "status", which returns before the code that
// skips the first argument, so that step always has one to skip.
int runSessionCmd(const std::vector<std::string>& args) {
  const std::string word = args.empty() ? "status" : args[0];
  if (word == "status") return Status();
  if (word == "home") return Home(std::vector<std::string>(args.begin() + 1, args.end()));
  if (word != "diff" && word != "apply" && word != "discard") {
    std::fprintf(stderr, "corvd session: unknown subcommand %s\n", base::Quote(word).c_str());
    std::fprintf(stderr, "Usage: corvd session [status|diff|apply|discard] [--session-id ID]\n");
    return 1;
  }
  // A pipe must not answer the confirmation: apply refuses before anything else.
  if (word == "apply" && !isTerminal()) {
    std::fprintf(stderr, "corvd session apply: requires an interactive terminal (TTY). Pipe detected — aborting.\n");
    return 1;
  }
  base::FlagSet flags("session " + word);
  std::string& id = flags.String("session-id", "", "exec session ID (default: most recent active session)");
  if (auto outcome = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
      outcome != base::FlagSet::Outcome::Ok)
    return flags.Report(outcome);
  auto chosen = Choose(id);
  // Choose has already printed its message when it returns a status, so the status is passed on as
  // it is.
  if (auto* status = std::get_if<int>(&chosen)) return *status;
  const auto& c = std::get<Chosen>(chosen);
  if (word == "diff") {
    if (auto st = session::DiffSessions(c.workspace, c.projectRoot, stdout); !st) {
      std::fprintf(stderr, "corvd session diff: %s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  if (word == "apply") return Apply(c);
  // Discard is what remains after the other words have returned, and it asks for no confirmation.
  // A new word let through by the check above needs its own branch before this point, or it would
  // discard the workspace.
  if (auto st = session::DiscardSession(c.workspace); !st) {
    std::fprintf(stderr, "corvd session discard: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "Session workspace discarded.\n");
  return 0;
}

}  // namespace corvd::cmd
