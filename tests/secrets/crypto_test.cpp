// Known answers for the primitives, sealing and opening, redaction and the log form of a Secret.
#include "secrets/crypto.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "secrets/secret.hpp"

using namespace corvd;
using secrets::Key;

namespace {

std::string Hex(std::string_view s) {
  return base::HexEncode(s);
}
std::string Unhex(std::string_view s) {
  return base::HexDecode(s).value();
}
// The hex must decode to at most the size of a Key, since the copy has no bound of its own;
// shorter input leaves the remaining bytes zero.
Key KeyFromHex(std::string_view h) {
  Key k{};
  auto raw = Unhex(h);
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}
// Bytes 00, 01, 02 and so on: with no two alike, a key that is reordered or cut short along the
// way gives a different result.
Key Counting() {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

TEST(HkdfTest, KnownAnswersOfRfc5869) {
  std::string ikm(22, '\x0b');
  // 42 bytes is more than one SHA-256 output of 32, so the expansion has to run a second round and
  // keep only 10 bytes of it.
  auto one = secrets::detail::hkdfSha256(ikm, Unhex("000102030405060708090a0b0c"), Unhex("f09d82478f0519d27ef4"), 42);
  ASSERT_TRUE(one);
  EXPECT_EQ(Hex(*one), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt and no info.
  auto three = secrets::detail::hkdfSha256(ikm, "", "", 42);
  ASSERT_TRUE(three);
  EXPECT_EQ(Hex(*three), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The expected bytes pin the derivation itself. A change to it would leave secrets already stored
// under the old keys impossible to open, so a failure here is not to be cured by pasting in the
// new value.
TEST(HkdfTest, ItemKeyCarriesThePrefixInItsInfo) {
  auto k = secrets::deriveSecretKey(Counting(), "abc");
  ASSERT_TRUE(k);
  EXPECT_EQ(Hex(base::BytesView(*k)), "04e24a0daf68783126cff05efb989b3655fedaef467578839641e5b53fa41fc2");
  auto other = secrets::deriveSecretKey(Counting(), "abd");
  ASSERT_TRUE(other);
  EXPECT_NE(*k, *other);
}

TEST(GcmTest, KnownAnswerWithoutAdditionalData) {
  Key k = KeyFromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto plain = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba6"
      "37b391aafd255");
  // The nonce is passed in, as a random one would make the output impossible to compare. The
  // result is the 64 bytes of ciphertext with the 16-byte tag appended, 80 in all.
  auto ct = secrets::detail::sealWithNonce(k, Unhex("cafebabefacedbaddecaf888"), plain);
  ASSERT_TRUE(ct) << ct.error().Message();
  EXPECT_EQ(
      Hex(*ct),
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7"
      "a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c");
  // The ciphertext comes before the nonce here, while sealWithNonce takes the nonce first. Both
  // are plain strings, so the compiler does not notice a swap.
  auto back = secrets::decrypt(k, *ct, Unhex("cafebabefacedbaddecaf888"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
}

TEST(SealTest, EachSealingHasItsOwnNonceAndTheTag) {
  Key k = Counting();
  auto a = secrets::encrypt(k, "hunter2");
  auto b = secrets::encrypt(k, "hunter2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nonce.size(), 12u);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  // 7 bytes of text and the 16-byte tag make 23.
  EXPECT_EQ(a->ciphertext.size(), std::string("hunter2").size() + 16);
  EXPECT_EQ(secrets::decrypt(k, a->ciphertext, a->nonce).value(), "hunter2");
  auto empty = secrets::encrypt(k, "");
  ASSERT_TRUE(empty);
  // Empty text still gets a tag, so an empty secret is authenticated like any other.
  EXPECT_EQ(empty->ciphertext.size(), 16u);
  EXPECT_EQ(secrets::decrypt(k, empty->ciphertext, empty->nonce).value(), "");
}

TEST(SealTest, TamperingFailsTheTagCheck) {
  Key k = Counting();
  auto s = secrets::encrypt(k, "the value").value();
  const std::string msg = "secrets: decrypt failed (wrong key or corrupted data): ";

  std::string flipped = s.ciphertext;
  // Index 3 lies in the 9 bytes of encrypted text, ahead of the tag.
  flipped[3] ^= 0x01;
  std::string otherNonce = s.nonce;
  otherNonce[0] ^= 0x80;
  Key wrong = k;
  wrong[0] ^= 1;
  // One input is wrong in each case. The last two are wrong in length: a nonce of 8 bytes instead
  // of 12, and 10 bytes of ciphertext, fewer than the tag alone needs. They must come back as
  // errors too.
  struct Case {
    const char* what;
    Key key;
    std::string ct, nonce;
  } cases[] = {
      {"flipped ciphertext bit", k, flipped, s.nonce},       {"changed nonce", k, s.ciphertext, otherNonce},
      {"wrong key", wrong, s.ciphertext, s.nonce},           {"short nonce", k, s.ciphertext, s.nonce.substr(0, 8)},
      {"truncated", k, s.ciphertext.substr(0, 10), s.nonce},
  };
  for (const auto& c : cases) {
    auto r = secrets::decrypt(c.key, c.ct, c.nonce);
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail
    // after the prefix is left open.
    EXPECT_EQ(r.error().Message().rfind(msg, 0), 0u) << c.what << ": " << r.error().Message();
  }
}

TEST(RedactTest, ReplacesEveryValueAndSkipsEmptyOnes) {
  EXPECT_EQ(secrets::Redact("ab cab abab", {"ab", ""}), "[REDACTED] c[REDACTED] [REDACTED][REDACTED]");
  // Matches are taken from the left and do not overlap: the first two letters go, and the single
  // one left is no match.
  EXPECT_EQ(secrets::Redact("aaa", {"aa"}), "[REDACTED]a");
  // Later values see what earlier ones left.
  EXPECT_EQ(secrets::Redact("token=s3cret", {"s3cret", "[REDACTED]"}), "token=[REDACTED]");
  EXPECT_EQ(secrets::Redact("nothing here", {}), "nothing here");
}

TEST(SecretTest, LogsAsRedactedAndKeepsTheValueOutOfJson) {
  secrets::Secret s{.id = "id-1", .name = "GITHUB", .created_at = "2024-01-01 00:00:00", .Value = "ghp_secret"};
  EXPECT_EQ(fmt::format("loaded {}", s), "loaded [REDACTED]");
  // Value is left out of the JSON altogether, not written as a redacted field.
  std::string json = base::json::Marshal(boost::json::value_from(s));
  EXPECT_EQ(json, R"({"id":"id-1","name":"GITHUB","created_at":"2024-01-01 00:00:00"})");
}

}  // namespace
