// Statement text lives in the store's query files: no string literal elsewhere in the sources
// (the migration runner aside) has the shape of SQL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/sql_literals.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;

// Scans the C++ sources for string literals that look like SQL and fails if one stands outside the
// store's query layer and the migration runner. StringLiterals splits a source into literals with
// their lines, LooksLikeSql judges each one, and SqlLiterals turns the hits into text to report.
// The first test checks this recognition on small snippets, because a detector that found nothing
// would let the whole tree pass in the second. The source directory comes from CORVD_SOURCE_DIR if
// that is set and not empty, otherwise from a path fixed at compile time.
fs::path SourceDir() {
  if (const char* d = std::getenv("CORVD_SOURCE_DIR"); d && *d) return d;
  return CORVD_TEST_SOURCE_DIR;
}

// Where the shaped literals of a source text are, as "line: text".
std::vector<std::string> SqlLiterals(std::string_view src) {
  std::vector<std::string> found;
  for (const auto& lit : StringLiterals(src))
    if (LooksLikeSql(lit.text)) found.push_back(std::to_string(lit.line) + ": " + lit.text);
  return found;
}

TEST(SqlLiterals, FindsStatementsHoweverTheyAreWritten) {
  struct Case {
    const char* name;
    const char* src;
    std::vector<std::string> want;
  };
  // Neighbouring literals count as one, reported at the line of the first piece, while pieces
  // joined with + are judged apart. Escapes stay as written in the source, so \n remains two
  // characters except in a raw string, where the line break is real.
  const Case cases[] = {
      {"one literal", "auto r = db.Exec(ctx, \"DELETE FROM t WHERE id = ?\", id);", {"1: DELETE FROM t WHERE id = ?"}},
      {"pieces over lines",
       "constexpr auto k =\n    \"SELECT a, b \"\n    // the newest\n    \"FROM t ORDER BY a DESC\";",
       {"2: SELECT a, b FROM t ORDER BY a DESC"}},
      {"raw string",
       "auto s = R\"sql(\nINSERT OR IGNORE INTO t (a) VALUES (?)\n)sql\";",
       {"1: \nINSERT OR IGNORE INTO t (a) VALUES (?)\n"}},
      {"named statement", "\"-- name: GetX :one\\n\" \"SELECT x\"", {"1: -- name: GetX :one\\nSELECT x"}},
      {"middle piece of a built text",
       "sql = \"SELECT \" + cols + \" FROM servers WHERE id = ?\";",
       {"1: SELECT ", "1:  FROM servers WHERE id = ?"}},
      {"savepoint", "tx.Exec(ctx, \"SAVEPOINT row\");", {"1: SAVEPOINT row"}},
      {"pragma and update",
       "\"PRAGMA foreign_keys\"; \"UPDATE servers SET name = ?\";",
       {"1: PRAGMA foreign_keys", "1: UPDATE servers SET name = ?"}},
      {"escaped quote inside", "\"say \\\"hi\\\"\" \"; DELETE FROM t\"", {"1: say \\\"hi\\\"; DELETE FROM t"}},
      {"sql in comments only", "// SELECT a FROM t WHERE x\n/* \"DELETE FROM t\" */ int x = 1;", {}},
      {"http methods and prose",
       "{\"DELETE\", \"/api/servers/{id}\"}, \"GET\", \"select a server from the list\", \"Update settings\"",
       {}},
      {"character literals", "char q = '\"'; auto s = \"plain text\"; int n = 1'000;", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlLiterals(c.src), c.want) << c.name;
}

TEST(SqlLiterals, NoStatementTextOutsideTheStore) {
  fs::path src = SourceDir() / "src";
  // Stops here if the directory is missing, since the iterator below would throw on it.
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::vector<std::string> stray;
  size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
    // The generic form uses forward slashes on every platform, so the prefixes below also match on
    // Windows. Their closing slash keeps a folder whose name merely begins with "db" in the scan.
    auto rel = fs::relative(entry.path(), src).generic_string();
    // The store's own layer and the migration runner are where statements are allowed.
    if (rel.starts_with("db/") || rel.starts_with("migrate/")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ++scanned;
    // The hits own their text, so they stay valid after the temporary string from text.str() is
    // gone.
    for (const auto& hit : SqlLiterals(text.str())) stray.push_back("src/" + rel + ":" + hit);
  }
  // With a wrong or nearly empty directory there would be no stray statements and the test would
  // pass for nothing. This lower bound on the files read prevents that.
  EXPECT_GT(scanned, 100u) << "the source tree was not found where expected";
  std::string report;
  // Gathers every hit first, so that one failing run names all the places to change.
  for (const auto& s : stray) report += s + "\n";
  EXPECT_TRUE(stray.empty()) << "SQL text outside src/db/queries/*.sql:\n" << report;
}

}  // namespace
}  // namespace corvd::testing
