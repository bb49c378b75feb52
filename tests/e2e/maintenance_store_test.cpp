// The maintenance commands that open the store and key files directly: audit verify, secrets,
// vault, oauth revoke, ruleset apply and reset, registry classify. The real program runs with a
// temporary HOME; rows are written by the real store code or the sqlite3 program.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "audit/chain.hpp"
#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/strings.hpp"
#include "cli_run.hpp"
#include "db/db.hpp"
#include "fixtures/clients/client_home.hpp"
#include "mcpregistry/store.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"
#include "support/store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace corvd::testing {
namespace {

// A migrated store under the temporary HOME; closed before the program runs.
void MakeStore(const TempHome& home) {
  auto d = OpenMigratedStore(home.DataDir());
  ASSERT_TRUE(d) << d.error().Message();
  (void)(*d)->Close();
}

// The database that OpenMigratedStore creates in the data folder. The tests read and change it
// through Sqlite, past the program's own code.
std::string DBPath(const TempHome& home) {
  return home.DataDir() + "/corvd.db";
}

// --- audit verify ---

class AuditVerify : public ::testing::Test {
 protected:
  // Writes rows r1 to r4 through the audit engine, so each row's prev_hash is the one the real
  // code computes from the row before. The store is closed at the end, before a test copies the
  // file or runs the program on it.
  void SetUp() override {
    auto d = OpenMigratedStore(home_.DataDir());
    ASSERT_TRUE(d) << d.error().Message();
    auto ctx = base::Context::Background();
    for (int i = 1; i <= 4; ++i) {
      db::InsertAuditEntryParams p;
      p.id = "r" + std::to_string(i);
      p.server_id = "srv";
      p.tool_name = "tool" + std::to_string(i);
      // The NULL sits inside the chain, so the link from r2 to r3 depends on how it is hashed:
      // like an empty string, as the expected hash in the next but one test shows.
      if (i != 2) p.arguments = db::NullString{"{\"n\":" + std::to_string(i) + "}", true};  // r2: NULL
      p.decision = "allow";
      p.access_mode = "full-access";
      p.direction = "request";
      ASSERT_TRUE(audit::InsertChained(ctx, (*d)->Write(), p));
    }
    (void)(*d)->Close();
  }
  // A copy of the store with one statement applied to it.
  std::string CopyWith(const std::string& name, const std::string& sql) {
    std::string copy = home_ / name;
    // VACUUM INTO writes a complete single-file copy and leaves the original as it was, so one
    // test can derive several damaged copies from the same rows. It refuses a target that already
    // holds data; each copy needs a name of its own.
    Sqlite(DBPath(home_), "VACUUM INTO '" + copy + "'");
    // The copy is ours to tamper with: the log's append-only guards go first.
    if (!sql.empty()) Sqlite(copy, "DROP TRIGGER audit_log_no_update; DROP TRIGGER audit_log_no_delete; " + sql);
    return copy;
  }
  // For queries giving a single value: the line end that sqlite3 prints is trimmed, so the result
  // can go straight into an expected text.
  std::string Column(const std::string& db, const std::string& sql) {
    return std::string(base::TrimSpace(Sqlite(db, sql)));
  }
  TempHome home_;
};

TEST_F(AuditVerify, ChainOfTheAuditEngineHoldsNullArgumentsIncluded) {
  // Makes sure r2 is stored as a real NULL and not as empty text; otherwise the run below would
  // not cover that case.
  EXPECT_EQ(Column(DBPath(home_), "SELECT arguments IS NULL FROM audit_log WHERE id='r2'"), "1");
  auto r = RunCli(home_.Path(), {"audit", "verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "chain intact (4 rows verified)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AuditVerify, ChangedHashedColumnBreaksAtTheNextRow) {
  std::string copy = CopyWith("changed.db", "UPDATE audit_log SET decision='deny' WHERE id='r2'");
  // The changed row is r2, yet the break shows at r3: r2 still holds the right hash of r1, but r3
  // holds the hash of r2 as it was with "allow". The expected value is therefore computed with
  // "deny", and with "" for the NULL arguments. created_at is read from the copy, as the test did
  // not set it.
  std::string expected = audit::HashAuditEntryFields("r2", "srv", "tool2", "", "deny",
                                                     Column(copy, "SELECT created_at FROM audit_log WHERE id='r2'"));
  auto r = RunCli(home_.Path(), {"audit", "verify", "--db", copy});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "CHAIN BROKEN at row r3 (" + Column(copy, "SELECT created_at FROM audit_log WHERE id='r3'") +
                       "): expected prev_hash=" + expected + ", got " +
                       Column(copy, "SELECT prev_hash FROM audit_log WHERE id='r3'") + "\n");
  // A column outside the six hashed ones goes unnoticed.
  std::string other = CopyWith("other.db", "UPDATE audit_log SET deny_reason='x', access_mode='no-access'");
  r = RunCli(home_.Path(), {"audit", "verify", "-db=" + other});
  EXPECT_EQ(r.out, "chain intact (4 rows verified)\n");
}

TEST_F(AuditVerify, GenesisRulesAndEmptyTable) {
  // A genesis mark in the middle is accepted as a new start, so r3 is not compared with r2. r4
  // still fits, because prev_hash is not among the fields its predecessor's hash is made from.
  std::string restart = CopyWith("restart.db", "UPDATE audit_log SET prev_hash='sha256:GENESIS' WHERE id='r3'");
  auto r = RunCli(home_.Path(), {"audit", "verify", "--db", restart});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "chain intact (4 rows verified)\n");

  // The first row has no predecessor to compare with; it must carry the genesis mark itself, and
  // the message differs from that of a broken link.
  std::string first = CopyWith("first.db", "UPDATE audit_log SET prev_hash='sha256:abc' WHERE id='r1'");
  r = RunCli(home_.Path(), {"audit", "verify", "--db", first});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "CHAIN BROKEN at row r1 (" + Column(first, "SELECT created_at FROM audit_log WHERE id='r1'") +
                       "): genesis row expected prev_hash=sha256:GENESIS, got sha256:abc\n");

  std::string empty = CopyWith("empty.db", "DELETE FROM audit_log");
  r = RunCli(home_.Path(), {"audit", "verify", "--db", empty});
  EXPECT_EQ(r.status, 0);
  // No rows is an intact chain, not an error.
  EXPECT_EQ(r.out, "chain intact (0 rows verified)\n");
}

TEST_F(AuditVerify, MissingFileFailsAtTheQueryAndIsNotCreated) {
  std::string missing = home_ / "nothing.db";
  auto r = RunCli(home_.Path(), {"audit", "verify", "--db", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(base::HasPrefix(r.err, "corvd audit verify: query: ")) << r.err;
  // Exactly one line end, so the failure is a single line, whatever SQLite adds after the prefix.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // SQLite by default creates a database file it cannot find. A mistyped path must not leave an
  // empty database behind.
  EXPECT_FALSE(fs::exists(missing));
}

// --- secrets and vault ---

const std::string kKeyA = base::Base64Encode(std::string(32, 'a'));
// Both keys are well formed, 32 bytes each, so a refusal of this one can only come from what is
// already stored.
const std::string kKeyB = base::Base64Encode(std::string(32, 'b'));

TEST(SecretsCmd, ImportExportAndRefusals) {
  TempHome home;
  const std::string keyFile = home.DataDir() + "/vault.key";
  // An empty store takes any well-formed key.
  auto r = RunCli(home.Path(), {"secrets", "import-key", kKeyA});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "corvd: vault key imported successfully\n");
  // The key file holds the base64 text and a line end, not the raw bytes.
  EXPECT_EQ(Slurp(keyFile), kKeyA + "\n");
  EXPECT_EQ(FileMode(keyFile), 0600u);
  // Standard output is captured here and is no terminal, so the key itself is printed; the
  // terminal case has a test of its own below.
  r = RunCli(home.Path(), {"secrets", "export-key"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kKeyA + "\n");

  // A secret sealed with key A is stored: only key A may come in now.
  {
    auto d = OpenMigratedStore(home.DataDir());
    ASSERT_TRUE(d);
    // Reads the key file that import-key just wrote, so the secret is sealed with key A exactly as
    // the program would do it.
    auto key = secrets::LoadOrDeriveKey(keyFile);
    ASSERT_TRUE(key);
    secrets::SecretStore store((*d)->Write(), *key);
    ASSERT_TRUE(store.Set(base::Context::Background(), "api-key", "s3cret"));
    (void)(*d)->Close();
  }
  // 31 bytes are valid base64 but one byte short, so this checks the length and not only the
  // decoding.
  r = RunCli(home.Path(), {"secrets", "import-key", base::Base64Encode(std::string(31, 'c'))});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvd: import-key failed: secrets: invalid key format (expected base64-encoded 32-byte key)\n");
  r = RunCli(home.Path(), {"secrets", "import-key", kKeyB});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvd: import-key failed: secrets: key cannot decrypt existing secrets. Old key retained.\n");
  // Checked after both refusals: neither the malformed key nor the wrong one may have touched the
  // file.
  EXPECT_EQ(Slurp(keyFile), kKeyA + "\n");
  // Importing the current key again is allowed, since it opens the stored secret.
  r = RunCli(home.Path(), {"secrets", "import-key", kKeyA});
  EXPECT_EQ(r.status, 0) << r.err;
}

// On a terminal the key is not printed unless asked: it goes to a new private file in the data
// folder, whose path is printed; run inside a git work tree, nothing lands there (`git add .`
// would take it). vault export-key does the same without --out.
TEST(SecretsCmd, ExportKeyOnATerminalWritesIntoTheDataFolderNeverTheWorkTree) {
  TempHome home;
  ASSERT_EQ(RunCli(home.Path(), {"secrets", "import-key", kKeyA}).status, 0);
  const std::string cwd = home.Path() + "/work";
  std::filesystem::create_directories(cwd);
  // The repository is created before the first listing, so git's own files belong to the baseline
  // and do not count as new.
  ASSERT_EQ(std::system(("git init -q " + cwd).c_str()), 0);
  // Collects paths at every depth. It notices files that appear or vanish, not changed contents.
  auto listing = [](const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) names.insert(e.path().string());
    return names;
  };
  const auto treeBefore = listing(cwd);
  // `script` gives the command a terminal as its standard output.
  auto onTerminal = [&](const std::string& command) {
    base::ProcessOptions opts;
    // With -e, script returns the exit status of the command; without it a failing export would
    // look like a success. -q drops script's own messages, and /dev/null takes the transcript it
    // would otherwise write into the work tree.
    opts.argv = {"script", "-qec", CorvdPath() + " " + command, "/dev/null"};
    opts.env = {{"HOME", home.Path()}, {"XDG_RUNTIME_DIR", ""}, {"PATH", getenv("PATH")}};
    // The command runs inside the work tree, so a file written to the current folder would show up
    // in the listing.
    opts.dir = cwd;
    opts.stdinMode = base::Stdio::Pipe;
    opts.stdoutMode = base::Stdio::Pipe;
    opts.stderrMode = base::Stdio::Pipe;
    CliResult r;
    auto p = base::Process::Start(opts);
    if (!p) return r;
    // The pipes are read to the end before the wait; a child blocked on a full pipe would never
    // exit.
    auto out = (*p)->Communicate("");
    auto st = (*p)->Wait();
    // Both streams are joined into one text. Under script the command's standard error goes to the
    // same terminal anyway, so the checks cannot tell the two apart.
    if (out) r.out = out->out + out->err;
    if (st) r.status = st->code;
    return r;
  };
  // The path a run printed, checked to lie in the data folder.
  auto writtenPath = [&](const std::string& out, const std::string& before) {
    // Takes the text after the given words up to the next blank or line end. "\r" is among the end
    // marks because a terminal turns "\n" into "\r\n". An empty result means the words were not
    // printed, and the callers stop on it.
    auto at = out.find(before);
    if (at == std::string::npos) return std::string();
    at += before.size();
    std::string path = out.substr(at, out.find_first_of(" \r\n", at) - at);
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), home.DataDir()) << out;
    return path;
  };

  std::set<std::string> written;
  // Two exports directly after each other usually fall into the same second, the case in which a
  // name made from the time alone would repeat. The set then shows whether the names differ.
  for (int run = 0; run < 2; ++run) {
    auto r = onTerminal("secrets export-key");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(kKeyA), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not printed to a terminal"), std::string::npos) << r.out;
    const std::string file = writtenPath(r.out, "vault key written to ");
    ASSERT_FALSE(file.empty()) << r.out;
    EXPECT_EQ(Slurp(file), kKeyA + "\n");
    EXPECT_EQ(FileMode(file), 0600u);
    written.insert(file);
  }
  // A second export in the same second takes a new name: the first is never overwritten.
  EXPECT_EQ(written.size(), 2u);
  auto r = onTerminal("vault export-key");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string vaultFile = writtenPath(r.out, "Vault key exported to ");
  ASSERT_FALSE(vaultFile.empty()) << r.out;
  EXPECT_EQ(FileMode(vaultFile), 0600u);
  EXPECT_EQ(r.out.find(kKeyA), std::string::npos) << r.out;
  // The vault command takes a new name as well and does not reuse a file of the two earlier
  // exports.
  EXPECT_EQ(written.count(vaultFile), 0u);
  EXPECT_EQ(listing(cwd), treeBefore);
  // Asked for, it is printed.
  r = onTerminal("secrets export-key --stdout");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(kKeyA), std::string::npos) << r.out;
  r = onTerminal("vault export-key --stdout");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(kKeyA), std::string::npos) << r.out;
  EXPECT_EQ(listing(cwd), treeBefore);
}

TEST(SecretsCmd, ExportKeyWithoutFileIsFatal) {
  TempHome home;
  auto r = RunCli(home.Path(), {"secrets", "export-key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(base::HasPrefix(r.err, "corvd: export-key: ")) << r.err;
  // Standard output stays empty, so a script that captures the key cannot take an error text for
  // it.
  EXPECT_EQ(r.out, "");
}

TEST(VaultCmd, ExportKeyCopiesTheBytesPrivatelyAndNeverThroughALink) {
  TempHome home;
  ASSERT_EQ(RunCli(home.Path(), {"secrets", "import-key", kKeyA}).status, 0);
  const std::string out = home / "backup.key";
  auto r = RunCli(home.Path(), {"vault", "export-key", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Vault key exported to " + out +
                       "\nWARNING: This file contains your vault master key. Keep it secure.\n"
                       "WARNING: Anyone with this file can decrypt your stored secrets.\n");
  // Compared with the key file itself, so the copy must be exact to the last byte, line end
  // included.
  EXPECT_EQ(Slurp(out), Slurp(home.DataDir() + "/vault.key"));
  EXPECT_EQ(FileMode(out), 0600u);

  // A link at the target is replaced, and the file it pointed to keeps its content.
  const std::string victim = home / "victim.txt";
  WriteText(victim, "keep me");
  const std::string link = home / "link.key";
  fs::create_symlink(victim, link);
  r = RunCli(home.Path(), {"vault", "export-key", "-out=" + link});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(victim), "keep me");
  // The link has to give way to a regular file. Writing through it would have put the key into
  // victim.txt, with whatever permissions that file has.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(link), kKeyA + "\n");

  // Without a key file nothing is written.
  TempHome bare;
  r = RunCli(bare.Path(), {"vault", "export-key", "--out", bare / "k"});
  EXPECT_EQ(r.status, 1);
  // The message begins with the command's name, without the "corvd: " that secrets export-key puts
  // in front.
  EXPECT_TRUE(base::HasPrefix(r.err, "vault export-key: read vault key: ")) << r.err;
  EXPECT_FALSE(fs::exists(bare / "k"));
}

// Every export of the key on the command line is the vault's last backup, as a download from
// the dashboard is; a failed one is not, and a data folder without a store gets none.
TEST(VaultCmd, CommandLineExportsCountAsTheLastBackup) {
  TempHome home;
  ASSERT_EQ(RunCli(home.Path(), {"secrets", "import-key", kKeyA}).status, 0);
  // Reads the recorded export time from the settings table; no row gives an empty string.
  auto last = [&] {
    return std::string(base::TrimSpace(Sqlite(
        DBPath(home), "SELECT value FROM settings WHERE key = '" + std::string(secrets::kKeyLastExportSetting) + "'")));
  };
  // Both commands, each to a named file and to standard output. The plain secrets form needs no
  // --stdout because its output is a pipe here.
  const std::vector<std::vector<std::string>> exports = {
      {"vault", "export-key", "--out", home / "a.key"},
      {"vault", "export-key", "--stdout"},
      {"secrets", "export-key"},
      {"secrets", "export-key", "--out", home / "b.key"},
  };
  for (const auto& args : exports) {
    SCOPED_TRACE(base::Join(args, " "));
    // Removes the time left by the round before; otherwise one export that records would hide a
    // later one that does not.
    Sqlite(DBPath(home), "DELETE FROM settings WHERE key = '" + std::string(secrets::kKeyLastExportSetting) + "'");
    ASSERT_EQ(last(), "");
    auto r = RunCli(home.Path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string when = last();
    // The length pins a UTC time in whole seconds: 10 characters for the date, 1 for "T", 8 for
    // the time and 1 for "Z" make 20.
    EXPECT_EQ(when.size(), 20u) << when;  // 2006-01-02T15:04:05Z
    EXPECT_TRUE(when.ends_with("Z")) << when;
  }
  Sqlite(DBPath(home), "DELETE FROM settings WHERE key = '" + std::string(secrets::kKeyLastExportSetting) + "'");
  // The folder no/such does not exist, so the write fails. The setting was removed just before and
  // must still be absent afterwards.
  EXPECT_EQ(RunCli(home.Path(), {"vault", "export-key", "--out", home / "no/such/k"}).status, 1);
  EXPECT_EQ(last(), "");

  TempHome keyOnly;
  fs::create_directories(keyOnly.DataDir());
  // The key file is laid down by hand, because import-key would have created a store, as the first
  // part of this test relies on.
  WriteText(keyOnly.DataDir() + "/vault.key", kKeyA + "\n");
  EXPECT_EQ(RunCli(keyOnly.Path(), {"vault", "export-key", "--stdout"}).status, 0);
  // Recording the backup must not create a database as a side effect; the export itself succeeds
  // without one.
  EXPECT_FALSE(fs::exists(DBPath(keyOnly)));
}

// --- oauth revoke ---

TEST(OAuthCmd, RevokeByNameByIdAndUnknown) {
  TempHome home;
  MakeStore(home);
  const std::string db = DBPath(home);
  // The rows cover each way of finding a token: srv-1 is a known server with two tokens, one of
  // them under a ruleset; srv-2 has a token but no server row; srv-3 is a server without tokens.
  // The sealed columns hold a filler byte, as the tokens are only counted and deleted here.
  Sqlite(db,
         "INSERT INTO servers (id, name, client, config_path) VALUES ('srv-1', 'alpha', 'claude-code', '/x'),"
         " ('srv-3', 'gamma', 'claude-code', '/x');"
         "INSERT INTO oauth_tokens (id, server_id, ruleset_id, server_name, issuer, client_id, token_endpoint,"
         " auth_endpoint, access_ciphertext, access_nonce) VALUES"
         " ('t1', 'srv-1', '', 'alpha', 'i', 'c', 'e', 'a', x'00', x'00'),"
         " ('t2', 'srv-1', 'rs', 'alpha', 'i', 'c', 'e', 'a', x'00', x'00'),"
         " ('t3', 'srv-2', '', 'beta', 'i', 'c', 'e', 'a', x'00', x'00');");
  auto count = [&](const std::string& server) {
    return std::string(
        base::TrimSpace(Sqlite(db, "SELECT COUNT(*) FROM oauth_tokens WHERE server_id='" + server + "'")));
  };
  ASSERT_EQ(count("srv-1"), "2");

  auto r = RunCli(home.Path(), {"oauth", "revoke", "alpha"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "corvd: OAuth token for \"alpha\" revoked (local delete only)\n");
  // The name leads to srv-1, and the tokens of all its rulesets go, not just the one without a
  // ruleset.
  EXPECT_EQ(count("srv-1"), "0");

  // A token whose server row is gone is found by its server id.
  r = RunCli(home.Path(), {"oauth", "revoke", "srv-2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("srv-2"), "0");

  // A known server without tokens.
  r = RunCli(home.Path(), {"oauth", "revoke", "gamma"});
  EXPECT_EQ(r.status, 0);
  // Nothing was there to delete, yet the message and status are those of a real revocation: the
  // wanted state is reached.
  EXPECT_EQ(r.out, "corvd: OAuth token for \"gamma\" revoked (local delete only)\n");

  r = RunCli(home.Path(), {"oauth", "revoke", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only a word that matches neither a server nor a stored token is an error, so a typing mistake
  // does not pass as a revocation.
  EXPECT_EQ(r.err, "corvd: revoke oauth token for \"nobody\": no server and no stored token with that name or id\n");
}

// --- ruleset apply and reset ---

TEST(RulesetCmd, ApplyWritesTheMarkerWithTheOptionBeforeOrAfterTheName) {
  TempHome home;
  TempDir a("proj-a"), b("proj-b"), cwd("proj-cwd");
  auto r = RunCli(home.Path(), {"ruleset", "apply", "--dir", a.Path(), "strict"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Profile \"strict\" applied to " + a.Path() + "\n");
  EXPECT_EQ(Slurp(a / ".corvd/ruleset"), "strict\n");
  EXPECT_EQ(FileMode(a / ".corvd"), 0755u);
  // The marker is readable by others, unlike the key files, which are kept at 0600.
  EXPECT_EQ(FileMode(a / ".corvd/ruleset"), 0644u);

  r = RunCli(home.Path(), {"ruleset", "apply", "strict", "-dir=" + b.Path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(b / ".corvd/ruleset"), "strict\n");

  CliOptions inCwd;
  // Without --dir the marker goes into the current folder of the process.
  inCwd.cwd = cwd.Path();
  r = RunCli(home.Path(), {"ruleset", "apply", "open"}, inCwd);
  EXPECT_EQ(r.status, 0) << r.err;
  // The program reports its current folder with symbolic links resolved, while the temporary path
  // may contain one. With --dir, as above, the path is printed as it was given.
  EXPECT_EQ(r.err, "Profile \"open\" applied to " + fs::canonical(cwd.Path()).string() + "\n");
  EXPECT_EQ(Slurp(cwd / ".corvd/ruleset"), "open\n");

  // A project pointer file of the same name stays untouched.
  TempDir pointer("proj-pointer");
  WriteText(pointer / ".corvd", "ruleset_id: x\n");
  r = RunCli(home.Path(), {"ruleset", "apply", "strict", "--dir", pointer.Path()});
  // The marker needs .corvd to be a folder. Where a file has that name, the command fails instead
  // of replacing it.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ruleset apply: create .corvd dir: " + pointer.Path() +
                       "/.corvd is a file (a project pointer); it is left in place\n");
  EXPECT_EQ(Slurp(pointer / ".corvd"), "ruleset_id: x\n");
}

TEST(RulesetCmd, ResetLeavesExactlyTheNineteenControlPlaneRows) {
  TempHome home;
  MakeStore(home);
  const std::string db = DBPath(home);
  // Brings the default ruleset out of shape in two ways: a row for a foreign server, and
  // approve_call switched from approval to enabled, for which its present row is deleted first.
  // Row o3 belongs to another ruleset and serves as the control. The empty result shows that
  // sqlite3 printed nothing.
  ASSERT_EQ(Sqlite(db,
                   "DELETE FROM ruleset_tool_overrides WHERE ruleset_id = 'corvendal-default' AND tool_name = "
                   "'approve_call';"
                   "INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) VALUES"
                   " ('o1', 'corvendal-default', 'other-server', 'x', 'disabled'),"
                   " ('o2', 'corvendal-default', 'corvendal', 'approve_call', 'enabled'),"
                   " ('o3', '00000000-0000-0000-0000-000000000000', 'corvendal', 'zz_tool', 'enabled');"),
            "");
  auto r = RunCli(home.Path(), {"ruleset", "reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Corvendal Default ruleset reset to safe defaults.\nRead tools: enabled. Write tools: requires "
            "approval.\nRestart corvd serve if the gateway is running.\n");
  // 8 read tools are enabled and 11 write tools need approval, 19 together. Ordering by rowid
  // makes the insertion order part of the check. The length of 32 shows that the ids are new ones,
  // since o1 and o2 are 2 long; the row for other-server must be gone.
  EXPECT_EQ(Sqlite(db,
                   "SELECT server_id, tool_name, mode, length(id) FROM ruleset_tool_overrides WHERE ruleset_id = "
                   "'corvendal-default' ORDER BY rowid"),
            "corvendal|list_rulesets|enabled|32\ncorvendal|get_tool_state|enabled|32\n"
            "corvendal|list_servers|enabled|32\ncorvendal|list_pending_approvals|enabled|32\n"
            "corvendal|get_audit_log|enabled|32\ncorvendal|get_gateway_status|enabled|32\n"
            "corvendal|get_vault_status|enabled|32\ncorvendal|run_doctor|enabled|32\n"
            "corvendal|approve_call|approval|32\ncorvendal|deny_call|approval|32\n"
            "corvendal|set_tool_state|approval|32\ncorvendal|bulk_set_tool_state|approval|32\n"
            "corvendal|always_allow_tool|approval|32\ncorvendal|add_server|approval|32\n"
            "corvendal|create_ruleset|approval|32\ncorvendal|apply_ruleset|approval|32\n"
            "corvendal|revoke_oauth_token|approval|32\ncorvendal|add_allowed_command|approval|32\n"
            "corvendal|remove_allowed_command|approval|32\n");
  // Other rulesets keep their rows.
  EXPECT_EQ(Sqlite(db, "SELECT mode FROM ruleset_tool_overrides WHERE id = 'o3'"), "enabled\n");
}

TEST(RulesetCmd, ResetReportsAFailingInsert) {
  TempHome home;
  MakeStore(home);
  const std::string db = DBPath(home);
  // The trigger lets a single insert fail, that of add_server, and its text must appear in the
  // error message.
  Sqlite(db,
         "CREATE TRIGGER refuse BEFORE INSERT ON ruleset_tool_overrides WHEN NEW.tool_name = 'add_server'"
         " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  auto r = RunCli(home.Path(), {"ruleset", "reset"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ruleset reset: insert add_server: refused by test\n");
  // add_server is the fourteenth of the 19 in insertion order. Deleting the old rows and then
  // stopping at the failure would leave 13 rows; the 18 rules that out.
  EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM ruleset_tool_overrides WHERE ruleset_id='corvendal-default'"), "18\n");
}

// --- registry classify ---

class RegistryClassify : public ::testing::Test {
 protected:
  // The tests count on "stripe" rows landing in finance and "zzq" rows in other. Checking this
  // first makes a change in the keyword rules fail here, with a clear cause, and not as a wrong
  // number in a table.
  void SetUp() override {
    MakeStore(home_);
    ASSERT_EQ(mcpregistry::ClassifyServer("stripe 1", ""), "finance");
    ASSERT_EQ(mcpregistry::ClassifyServer("zzq 1", ""), "other");
  }
  // count rows named "<word> <i>" with the given weekly visitors.
  void AddRows(const std::string& word, int count, int useCount, int offset = 0) {
    // All rows go into one statement. Numbers start at 1000, so up to 9000 rows the ids have equal
    // length and sort alike as text and as numbers: the first stripe row is io.ex/stripe-1000.
    // useCount fills both use_count and visitors_week.
    std::string sql = "INSERT INTO registry_cache (id, name, description, version, use_count, visitors_week) VALUES ";
    for (int i = 0; i < count; ++i) {
      std::string n = std::to_string(offset + i + 1000);
      if (i) sql += ",";
      sql += "('io.ex/" + word + "-" + n + "', '" + word + " " + n + "', '', '1', " + std::to_string(useCount) + ", " +
             std::to_string(useCount) + ")";
    }
    Sqlite(DBPath(home_), sql);
  }
  // Reads the category from the database after a run, independent of what the run printed.
  std::string Category(const std::string& id) {
    return std::string(
        base::TrimSpace(Sqlite(DBPath(home_), "SELECT category FROM registry_cache WHERE id='" + id + "'")));
  }
  TempHome home_;
};

// The columns are 22, 6 and 6 wide with two blanks between, numbers to the right. "Category" with
// 17 blanks is 25 long, and "Count" brings it to 30, which is 22 + 2 + 6. The expected rows in the
// tests are padded by the same rule.
std::string DistributionHead(int entries) {
  return "Classified " + std::to_string(entries) + " entries.\n\nCategory" + std::string(17, ' ') + "Count   Share\n" +
         std::string(22, '-') + "  ------  ------\n";
}

TEST_F(RegistryClassify, KeywordPassDistributionOtherNoteAndDerivedName) {
  // 93 stripe rows and the "payment rails" row make 94 in finance; with 6 in other the total is
  // 100, so counts and percentages are the same numbers.
  AddRows("stripe", 93, 5);
  AddRows("zzq", 6, 5);
  Sqlite(DBPath(home_),
         "INSERT INTO registry_cache (id, name, description, version) VALUES ('io.example/my-cool_server', '', "
         "'payment rails', '1')");
  auto r = RunCli(home_.Path(), {"registry", "classify"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Keyword pass: 100 entries...\n");
  EXPECT_EQ(r.out, DistributionHead(100) + "finance" + std::string(15, ' ') + "      94   94.0%\n" + "other" +
                       std::string(17, ' ') + "       6    6.0%\n" + "\nNote: 6.0% of entries fell into 'other'.\n");
  // The empty name was filled from the last part of the id, with "-" and "_" turned into blanks,
  // and stored along with the category.
  EXPECT_EQ(Sqlite(DBPath(home_), "SELECT name, category FROM registry_cache WHERE id='io.example/my-cool_server'"),
            "my cool server|finance\n");

  // A second run finds nothing left to classify.
  r = RunCli(home_.Path(), {"registry", "classify"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "All entries already classified.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(RegistryClassify, FiveInHundredPrintNoNote) {
  AddRows("stripe", 95, 5);
  AddRows("zzq", 5, 5);
  // The additional words on the command line do not change the result.
  auto r = RunCli(home_.Path(), {"registry", "classify", "extra", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  // This is the edge of the note: exactly 5.0% in other prints none, while the 6.0% of the test
  // before does.
  EXPECT_EQ(r.out, DistributionHead(100) + "finance" + std::string(15, ' ') + "      95   95.0%\n" + "other" +
                       std::string(17, ' ') + "       5    5.0%\n");
}

TEST_F(RegistryClassify, LLMPassInBatchesAppliesOnlyChangedRowsOfTheBatch) {
  // The second number decides which rows the LLM pass sees: with 5000 they count as visible. 120
  // visible rows in batches of 50 give 50, 50 and 20.
  AddRows("stripe", 120, 5000);
  AddRows("zzq", 3, 10);  // not visible
  TempDir bin("bin");
  // Each batch starts a new process, so the fake claude keeps its state in files: count holds the
  // number of the call and picks the reply, this log takes the first four arguments, and prompt1
  // to prompt3 take the fifth, the prompt.
  const std::string log = bin / "claude.log";
  // Batch 1: a fenced reply with one real change, one unchanged, an invalid category and an id
  // outside the batch; batch 2: nothing; batch 3: the program fails.
  WriteScript(bin / "claude", "n=$(cat '" + bin.Path() + "/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                                  bin.Path() +
                                  "/count'\n"
                                  "printf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" >> '" +
                                  log + "'\nprintf '%s' \"$5\" > '" + bin.Path() +
                                  "/prompt'$n\n"
                                  "case $n in\n"
                                  " 1) printf '```json\\n[{\"id\":\"io.ex/stripe-1000\",\"category\":\"security\"},"
                                  "{\"id\":\"io.ex/stripe-1001\",\"category\":\"finance\"},"
                                  "{\"id\":\"io.ex/stripe-1002\",\"category\":\"weather\"},"
                                  "{\"id\":\"io.ex/zzq-1000\",\"category\":\"design\"}]\\n```\\n' ;;\n"
                                  " 2) echo '  []  ' ;;\n"
                                  " *) echo boom >&2; exit 3 ;;\n"
                                  "esac\n");
  CliOptions opts;
  opts.pathPrefix = bin.Path();
  auto r = RunCli(home_.Path(), {"registry", "classify", "--llm"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // All 123 rows pass the keyword step, but only 120 go on to the LLM. Of the four suggestions in
  // batch 1 just stripe-1000 is a valid change, hence the single correction. The failed third
  // batch is reported with the program's standard error, line end included, and neither stops the
  // run nor changes its status.
  EXPECT_EQ(r.err,
            "Keyword pass: 123 entries...\n"
            "\nLLM correction pass: 120 visible entries, 3 batches...\n"
            "  batch 1/3 (50 entries)...\n"
            "  batch 2/3 (50 entries)...\n"
            "  batch 3/3 (20 entries)...\n"
            "  batch 3 error: claude subprocess: exit status 3 — stderr: boom\n — skipping\n"
            "\nApplying 1 LLM corrections...\n"
            "Done. 1 categories corrected.\n");
  // One line per call: three batches, three starts, each with the same options.
  EXPECT_EQ(Slurp(log),
            "-p|--model|haiku|--no-session-persistence\n-p|--model|haiku|--no-session-persistence\n"
            "-p|--model|haiku|--no-session-persistence\n");
  std::string prompt = Slurp(bin / "prompt1");
  EXPECT_TRUE(base::HasPrefix(prompt, "You are classifying MCP (Model Context Protocol) servers.\nValid categories: "));
  // The rows are sent as compact JSON with the category the keyword pass has just given, so that
  // pass has to be stored before the prompts are built.
  EXPECT_NE(prompt.find("\nServers:\n[{\"id\":\"io.ex/stripe-1000\",\"name\":\"stripe 1000\",\"desc\":\"\","
                        "\"current_category\":\"finance\"},"),
            std::string::npos)
      << prompt;
  // The summary only gives a number; these three reads show that the right row was changed and
  // that the two rejected suggestions left theirs alone.
  EXPECT_EQ(Category("io.ex/stripe-1000"), "security");
  EXPECT_EQ(Category("io.ex/stripe-1002"), "finance");
  EXPECT_EQ(Category("io.ex/zzq-1000"), "other");
}

TEST_F(RegistryClassify, MissingClaudeMakesEveryBatchFail) {
  AddRows("stripe", 2, 5000);
  TempDir bin("empty-bin");
  CliOptions opts;
  opts.pathPrefix = bin.Path();
  // With the empty folder as the whole PATH, a claude installed on the machine cannot be found and
  // called.
  opts.replacePath = true;
  auto r = RunCli(home_.Path(), {"registry", "classify", "--llm"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // A program that cannot be started is handled like one that fails: the batch is skipped, the
  // keyword results stand and the status is 0. It never ran, so the text after "stderr:" is empty
  // and two blanks remain.
  EXPECT_EQ(r.err,
            "Keyword pass: 2 entries...\n"
            "\nLLM correction pass: 2 visible entries, 1 batches...\n"
            "  batch 1/1 (2 entries)...\n"
            "  batch 1 error: claude subprocess: exec: \"claude\": executable file not found in $PATH — stderr:  — "
            "skipping\n"
            "\nLLM found no corrections needed.\n");
}

}  // namespace
}  // namespace corvd::testing
