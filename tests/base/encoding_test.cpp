/*
 * Checks the text encodings and digests against fixed answers. Base64 is tested in its standard
 * and URL forms, in both directions, and corrupt input must come back as an error that names the
 * offending byte. Hex, SHA-256 and HMAC-SHA-256 follow the same pattern, with raw digests turned
 * into hex for the comparison.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

using namespace corvd::base;

TEST(Base64, StandardVectors) {
  // The first rows cover each remainder of the length modulo 3, and so two, one or no '='. The
  // last reaches the two symbols that differ in the URL alphabet: fb ff splits into the six-bit
  // groups 62, 63 and 60, written "+/8".
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded << ": " << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
  // Line breaks inside the input are skipped, so wrapped text decodes like unwrapped text.
  auto wrapped = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, "foobar");
}

TEST(Base64, URLFormWithoutPadding) {
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLEncode("foobar"), "Zm9vYmFy");
  // The URL encoder writes no padding, but the decoder takes input with or without it.
  for (const char* in : {"-_8", "-_8=", "Zm9vYmE", "Zm9vYmE="}) {
    auto got = Base64URLDecode(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Message();
  }
  EXPECT_EQ(*Base64URLDecode("-_8"), "\xfb\xff");
  EXPECT_EQ(*Base64URLDecode("Zm9vYmE"), "fooba");
}

TEST(Base64, RejectsCorruptInput) {
  struct Case {
    bool url;
    const char* in;
    const char* want;
  };
  // Offsets count from 0. Where input ends too early the offset is its length, as in "Zm9" with 3;
  // in "Zg==Zg==" it is 4, the first character after the padding.
  const Case cases[] = {
      {false, "Zm9", "illegal base64 data at input byte 3"},  // padding missing
      {false, "Zm9v!", "illegal base64 data at input byte 4"},
      {false, "Zg=", "illegal base64 data at input byte 3"},  // one of two '=' missing
      {false, "Zg==Zg==", "illegal base64 data at input byte 4"},
      {false, "Z===", "illegal base64 data at input byte 1"},
      {false, "-_8=", "illegal base64 data at input byte 0"},  // URL alphabet in standard form
      {true, "+/8", "illegal base64 data at input byte 0"},
      {true, "Z", "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto got = c.url ? Base64URLDecode(c.in) : Base64Decode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(Hex, EncodeDecode) {
  // The explicit length 4 is needed because the data starts with a NUL byte, which would otherwise
  // end the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(*HexDecode("007FabFF"), std::string("\x00\x7f\xab\xff", 4));
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(BytesView(Sha256("abc"))), Sha256Hex("abc"));
}

TEST(Digest, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, want;
  };
  // The 131-byte key is longer than SHA-256's 64-byte block, so it takes the path where HMAC
  // hashes the key first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(BytesView(HmacSha256(c.key, c.data))), c.want);
}

TEST(Digest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
}
