/*
 * Checks UUIDs and random bytes, by exact answers where the result is determined and by length,
 * alphabet and distinctness where it is random.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/random.hpp"

using namespace corvd::base;

TEST(UUID, Version5KnownAnswers) {
  // Expected values computed independently (RFC 4122 name-based SHA-1 algorithm).
  EXPECT_EQ(UUIDv5(kNamespaceURL, "http://example.com"), "8c9ddcb0-8084-5a7f-a988-1095ab18b5df");
  // An empty name is valid input: only the namespace bytes are hashed.
  EXPECT_EQ(UUIDv5(kNamespaceURL, ""), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
  EXPECT_EQ(FormatUUID(kNamespaceURL), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UUID, Version4IsRandomWithVersionBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewUUIDv4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(IsUUID(id)) << id;
    // Index 14 is the version digit. Index 19 holds the variant, whose top bits 10 leave only 8,
    // 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  // With 122 random bits per id, a repeat among 64 means a broken source, not bad luck.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, ParseAndValidate) {
  // Upper case is accepted on input, although new ids are written in lower case.
  EXPECT_TRUE(IsUUID("6BA7B811-9DAD-11D1-80B4-00C04FD430C8"));
  for (const char* bad : {"", "6ba7b811-9dad-11d1-80b4-00c04fd430c", "6ba7b8119dad11d180b400c04fd430c8",
                          "6ba7b811-9dad-11d1-80b4-00c04fd430cg", "6ba7b811-9dad-11d1x80b4-00c04fd430c8",
                          "{6ba7b811-9dad-11d1-80b4-00c04fd430c}"}) {
    EXPECT_FALSE(IsUUID(bad)) << bad;
  }
  auto parsed = ParseUUID("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, kNamespaceURL);
}

TEST(Random, HexAndBytes) {
  EXPECT_EQ(RandomBytes(0), "");
  std::string a = RandomHex(16), b = RandomHex(16);
  // Each byte gives two hex digits, so 16 bytes give 32.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}
