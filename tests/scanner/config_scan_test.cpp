// Credentials in launch configurations.
#include <gtest/gtest.h>

#include "scanner/scanner.hpp"

using namespace corvd;
using scanner::ExtractedCred;

namespace {

TEST(ScanConfigTest, MovesFlagsAndVariablesIntoReferences) {
  std::vector<std::string> args = {
      "serve",      "--api-key=abc", "--token=$CORVD_SECRET:kept", "--keyboard=us", "-Secret_Thing=v=with=equals",
      "--api-key=", "--verbose"};
  std::map<std::string, std::string> env = {{"GITHUB_TOKEN", "plain-value"},
                                            {"PATH", "/usr/bin:x"},
                                            {"AUTH", "Bearer abcdefghij"},
                                            {"OLD", "$QUILLMERE_SECRET:old"},
                                            {"EMPTY_TOKEN", ""}};
  auto out = scanner::ScanConfig("my-server", args, env);
  EXPECT_EQ(out.args,
            (std::vector<std::string>{"serve", "--api-key=$CORVD_SECRET:api_key", "--token=$CORVD_SECRET:kept",
                                      "--keyboard=$CORVD_SECRET:keyboard", "-Secret_Thing=$CORVD_SECRET:secret_thing",
                                      "--api-key=", "--verbose"}));
  EXPECT_EQ(out.env, (std::map<std::string, std::string>{{"AUTH", "$CORVD_SECRET:auth"},
                                                         {"EMPTY_TOKEN", ""},
                                                         {"GITHUB_TOKEN", "$CORVD_SECRET:github_token"},
                                                         {"OLD", "$QUILLMERE_SECRET:old"},
                                                         {"PATH", "/usr/bin:x"}}));
  EXPECT_EQ(out.extracted, (std::vector<ExtractedCred>{{"api_key", "abc"},
                                                       {"keyboard", "us"},
                                                       {"secret_thing", "v=with=equals"},
                                                       {"auth", "Bearer abcdefghij"},
                                                       {"github_token", "plain-value"}}));
  // The inputs are left alone.
  EXPECT_EQ(args[1], "--api-key=abc");
}

TEST(ScanConfigTest, OnlyTheCurrentPrefixMarksAnArgumentAsMoved) {
  auto out = scanner::ScanConfig("s", {"--api-key=$QUILLMERE_SECRET:x", "--password=line\nbreak"}, {});
  EXPECT_EQ(out.args[0], "--api-key=$CORVD_SECRET:api_key");
  // A value with a line break is not a flag value.
  EXPECT_EQ(out.args[1], "--password=line\nbreak");
  EXPECT_EQ(out.extracted, (std::vector<ExtractedCred>{{"api_key", "$QUILLMERE_SECRET:x"}}));
}

TEST(VaultNameTest, Cases) {
  EXPECT_EQ(scanner::detail::vaultName("s", "GITHUB_PERSONAL_ACCESS_TOKEN"), "github_personal_access_token");
  EXPECT_EQ(scanner::detail::vaultName("s", "api-key"), "api_key");
  EXPECT_EQ(scanner::detail::vaultName("s", "__My..Key--"), "my_key");
  EXPECT_EQ(scanner::detail::vaultName("s", "Ключ"), "");
}

TEST(CredentialKeyTest, Cases) {
  for (const char* yes :
       {"GITHUB_TOKEN", "DB_PASSWORD", "API-KEY", "MONKEY", "my_secrets", "X_CREDENTIALS", "apitoken"})
    EXPECT_TRUE(scanner::IsCredentialKey(yes)) << yes;
  for (const char* no : {"PATH", "HOME", "KEYBOARD_LAYOUT", "TOKENIZER_MODE"})
    EXPECT_FALSE(scanner::IsCredentialKey(no)) << no;
}

TEST(CredentialValueTest, Cases) {
  struct Case {
    std::string value;
    bool credential;
  } cases[] = {
      {"Bearer abcdefghi", true},  // 16 bytes
      {"Bearer abcdefgh", false},  // 15 bytes
      {"sk-0123456789abc", true},
      {"eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2Q", true},
      {"eyJhbGciOi.eyJzdWIi.SflKxwRJSM", false},   // a part shorter than 10, and under 32 bytes
      {"abcdefghijklmnopqrstuvwxyzABCDEF", true},  // 32 distinct characters: 5 bits
      {"abcdefghijklmnopqrstuvwxyzABCDE", false},  // 31 bytes
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"/usr/local/bin:/usr/bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scanner::IsCredentialValue(c.value), c.credential) << c.value;
}

// The one test of a credential in the clear: references, empty values and plain settings are
// not one.
TEST(PlaintextCredentialTest, Cases) {
  struct Case {
    std::string name, value;
    bool plaintext;
  } cases[] = {
      {"LOG_LEVEL", "debug", false},
      {"PORT", "8080", false},
      {"GITHUB_TOKEN", "", false},
      {"GITHUB_TOKEN", "$CORVD_SECRET:github_token", false},
      {"API_KEY", "$QUILLMERE_SECRET:api_key", false},
      {"GITHUB_TOKEN", "x1", true},
      {"SETTING", "sk-0123456789abcdef", true},
      {"AUTH_HEADER", "Bearer abcdefghijkl", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scanner::IsPlaintextCredential(c.name, c.value), c.plaintext) << c.name << "=" << c.value;
}

}  // namespace
