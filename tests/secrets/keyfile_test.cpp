// The key file: loading, the machine key, the kept-aside invalid file, export and import.
#include "secrets/keyfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "secrets/key_hold.hpp"
#include "secrets/store_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using corvd::testing::KeyOf;
using secrets::Key;

namespace {

// The mask drops the file type bits, leaving the permissions. The zeroed struct makes a missing
// file read as mode 0.
unsigned Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
// A missing file yields a marker text, so a comparison fails with something readable.
std::string Slurp(const std::string& p) {
  return base::ReadFile(p).value_or("<missing>");
}
// The temporary stream is closed at the end of the statement, so the content is on file before the
// code under test reads it. An existing file is replaced.
void Put(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::string B64(const Key& k) {
  return base::Base64Encode(base::BytesView(k));
}

// A derivation that counts its calls and always gives the same key.
struct FakeDerive {
  int calls = 0;
  base::Result<Key> operator()() {
    ++calls;
    return KeyOf(0x42);
  }
};

TEST(KeyFileTest, MissingFileIsWrittenWithTheDerivedKey) {
  corvd::testing::TempDir dir;
  FakeDerive derive;
  // std::ref makes the loader call this very object; were a copy called instead, the count checked
  // below would stay at 0.
  auto k = secrets::LoadOrDeriveKeyWith(dir / "vault.key", std::ref(derive));
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(*k, KeyOf(0x42));
  EXPECT_EQ(Slurp(dir / "vault.key"), B64(KeyOf(0x42)) + "\n");
  EXPECT_EQ(Mode(dir / "vault.key"), 0600u);
  EXPECT_FALSE(base::FileExists(dir / "vault.key.invalid"));
  // The second load reads the file.
  auto again = secrets::LoadOrDeriveKeyWith(dir / "vault.key", std::ref(derive));
  ASSERT_TRUE(again);
  // Still one call after two loads: the derivation runs only when the file gives no key.
  EXPECT_EQ(derive.calls, 1);
}

TEST(KeyFileTest, SurroundingSpaceIsIgnored) {
  corvd::testing::TempDir dir;
  Put(dir / "vault.key", "  \n" + B64(KeyOf(7)) + " \r\n\n");
  FakeDerive derive;
  auto k = secrets::LoadOrDeriveKeyWith(dir / "vault.key", std::ref(derive));
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, KeyOf(7));
  EXPECT_EQ(derive.calls, 0);
}

TEST(KeyFileTest, InvalidFileIsKeptAsideThenReplaced) {
  corvd::testing::TempDir dir;
  const std::string path = dir / "vault.key";
  // Both are well-formed base64, of one byte too few and one too many, so the length check is what
  // must reject them. The third content below fails at the decoding.
  const std::string bad31 = base::Base64Encode(std::string(31, 'x')) + "\n";
  const std::string bad33 = base::Base64Encode(std::string(33, 'y'));
  // All rounds share one folder, so the files kept aside pile up. Each round must find the next
  // free name: .invalid, then .invalid.1, then .invalid.2.
  for (const auto& [content, kept] :
       std::vector<std::pair<std::string, std::string>>{{bad31, "vault.key.invalid"},
                                                        {bad33, "vault.key.invalid.1"},
                                                        {"not base64 at all!", "vault.key.invalid.2"}}) {
    Put(path, content);
    FakeDerive derive;
    auto k = secrets::LoadOrDeriveKeyWith(path, std::ref(derive));
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(*k, KeyOf(0x42));
    EXPECT_EQ(Slurp(path), B64(KeyOf(0x42)) + "\n");
    // The old content is kept byte for byte, with its newline if it had one, so a damaged key can
    // still be recovered by hand.
    EXPECT_EQ(Slurp(dir / kept), content) << kept;
  }
}

TEST(KeyFileTest, FailuresAreReported) {
  corvd::testing::TempDir dir;
  // The error of the derivation is passed on word for word, and no key file may be left behind by
  // the failed load.
  auto failing = [] { return base::Result<Key>(base::Fail("secrets: get machine ID: boom")); };
  auto r = secrets::LoadOrDeriveKeyWith(dir / "vault.key", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "secrets: get machine ID: boom");
  EXPECT_FALSE(base::FileExists(dir / "vault.key"));

  FakeDerive derive;
  // Here the derivation succeeds and the write fails, because the folder does not exist and is not
  // created. The key is not handed out when it could not be saved.
  auto w = secrets::LoadOrDeriveKeyWith(dir / "no-such-folder/vault.key", std::ref(derive));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message().rfind("secrets: write key file: ", 0), 0u) << w.error().Message();
}

TEST(MachineKeyTest, KnownAnswerAndStability) {
  // The pinned bytes guard the derivation: if it changed, a machine that lost its key file would
  // derive a key that no longer opens its secrets. The second identifier differs in its last digit
  // only.
  auto k = secrets::deriveMasterKeyFromID("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(base::HexEncode(base::BytesView(*k)), "0d9e23824450237acbbc2bd8d8cadad286dae6ef2f5042239eb870443c5c76ad");
  EXPECT_NE(secrets::deriveMasterKeyFromID("0123456789abcdef0123456789abcdee").value(), *k);
}

TEST(MachineKeyTest, MachineIdentifierFallsBackAndTrims) {
  corvd::testing::TempDir dir;
  Put(dir / "empty", " \n");
  Put(dir / "id", "abc123\n");
  // The paths are tried in order. The missing file and the one holding only white space are passed
  // over, and the third gives its text without the newline.
  EXPECT_EQ(secrets::readMachineID({dir / "missing", dir / "empty", dir / "id"}).value(), "abc123");
  auto none = secrets::readMachineID({dir / "missing"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrorKind::NotFound));
}

TEST(MachineKeyTest, DeletingTheKeyFileGivesTheSameKeyAgain) {
  // The rest needs the real identifier of the machine, which a container, for one, may lack.
  if (!secrets::readMachineID(secrets::MachineIDPaths())) GTEST_SKIP() << "no machine identifier here";
  corvd::testing::TempDir dir;
  auto first = secrets::LoadOrDeriveKey(dir / "vault.key");
  ASSERT_TRUE(first) << first.error().Message();
  std::filesystem::remove(dir / "vault.key");
  auto second = secrets::LoadOrDeriveKey(dir / "vault.key");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // The loaded key equals a fresh derivation, so the file holds nothing that the machine
  // identifier cannot bring back, as long as no other key was imported.
  EXPECT_EQ(*first, secrets::deriveMasterKey().value());
}

TEST(ExportKeyTest, PrintsTheTrimmedText) {
  corvd::testing::TempDir dir;
  // This text is not a valid 32-byte key: the export trims the file's text and adds one newline,
  // but does not decode or check it.
  Put(dir / "vault.key", "\n  abc=  \n");
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(secrets::ExportKey(dir / "vault.key", out));
  // The stream was just written to; it must be repositioned before it can be read, and reading
  // starts at the beginning.
  std::rewind(out);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "abc=\n");
  auto missing = secrets::ExportKey(dir / "nothing", stdout);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("secrets: read key file: ", 0), 0u);
}

// The fixture's store seals under KeyOf(0x11), which decides below which imported key can open the
// secrets.
class ImportKeyTest : public corvd::testing::CredentialStoreTest {};

TEST_F(ImportKeyTest, RejectsMalformedKeys) {
  const std::string path = (dir_ / "vault.key").string();
  Put(path, "old\n");
  // Not base64, base64 of 16 bytes instead of 32, and nothing at all: the three share one message.
  for (std::string bad : {std::string("%%%not-base64"), base::Base64Encode(std::string(16, 'k')), std::string("")}) {
    auto st = secrets::ImportKey(ctx_, path, bad, *store_);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "secrets: invalid key format (expected base64-encoded 32-byte key)");
  }
  EXPECT_EQ(Slurp(path), "old\n");
}

TEST_F(ImportKeyTest, EmptyStoreAcceptsAnyWellFormedKey) {
  const std::string path = (dir_ / "vault.key").string();
  // With no secrets there is nothing to check the key against. The file gets the trimmed text and
  // one newline, not the text as given.
  ASSERT_TRUE(secrets::ImportKey(ctx_, path, "  " + B64(KeyOf(9)) + "\n", *store_));
  EXPECT_EQ(Slurp(path), B64(KeyOf(9)) + "\n");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(ImportKeyTest, KeyThatCannotOpenTheFirstSecretLeavesTheFileAlone) {
  const std::string path = (dir_ / "vault.key").string();
  Put(path, B64(KeyOf(0x11)) + "\n");
  ASSERT_TRUE(store_->Set(ctx_, "a-first", "v1"));
  ASSERT_TRUE(store_->Set(ctx_, "b-second", "v2"));
  // 0x22 is well-formed, so it passes the format check and is refused only because the stored
  // secrets do not open under it.
  auto st = secrets::ImportKey(ctx_, path, B64(KeyOf(0x22)), *store_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "secrets: key cannot decrypt existing secrets. Old key retained.");
  EXPECT_EQ(Slurp(path), B64(KeyOf(0x11)) + "\n");
  // The key the secrets were sealed under passes the check.
  ASSERT_TRUE(secrets::ImportKey(ctx_, path, B64(KeyOf(0x11)), *store_));
}

// One secret sealed under another key (stored while a process held that one) makes the import
// fail even though the first secret opens: success would lose it for good.
TEST_F(ImportKeyTest, EverySecretMustOpenUnderTheNewKey) {
  const std::string path = (dir_ / "vault.key").string();
  Put(path, B64(KeyOf(0x11)) + "\n");
  ASSERT_TRUE(store_->Set(ctx_, "a-first", "v1"));
  // A second store over the same database adds a row under another key. Its name sorts after the
  // first one, so a check that stopped at the first secret would pass.
  secrets::SecretStore other(db_->Write(), KeyOf(0x33));
  ASSERT_TRUE(other.Set(ctx_, "z-later", "v2"));
  // Even the key already in the file is refused, since it cannot open every row.
  auto st = secrets::ImportKey(ctx_, path, B64(KeyOf(0x11)), *store_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "secrets: key cannot decrypt existing secrets. Old key retained.");
  EXPECT_EQ(Slurp(path), B64(KeyOf(0x11)) + "\n");
}

// While another process keeps the key loaded (its shared hold), the file is not replaced, even
// for an empty store; once the hold ends the import goes through.
TEST_F(ImportKeyTest, RefusedWhileAnotherHoldsTheKey) {
  const std::string path = (dir_ / "vault.key").string();
  Put(path, B64(KeyOf(0x11)) + "\n");
  {
    // The hold lasts to the end of this block. The import after the block relies on it being
    // released there.
    auto hold = secrets::KeyHold::Share(path);
    ASSERT_TRUE(hold) << hold.error().Message();
    auto st = secrets::ImportKey(ctx_, path, B64(KeyOf(0x44)), *store_);
    ASSERT_FALSE(st);
    // Callers can tell a key in use from a bad key by the kind, without reading the message.
    EXPECT_EQ(st.error().Kind(), base::ErrorKind::Busy);
    EXPECT_NE(st.error().Message().find("in use by a running corvd"), std::string::npos) << st.error().Message();
    EXPECT_EQ(Slurp(path), B64(KeyOf(0x11)) + "\n");
    // A second reader may share it.
    EXPECT_TRUE(secrets::KeyHold::Share(path));
  }
  ASSERT_TRUE(secrets::ImportKey(ctx_, path, B64(KeyOf(0x44)), *store_));
  EXPECT_EQ(Slurp(path), B64(KeyOf(0x44)) + "\n");
}

}  // namespace
