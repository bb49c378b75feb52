// OpenSSL's error queue read for messages: all of it or its first entry, emptied either way.
#include "base/openssl_errors.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

using namespace corvd;

namespace {

// ERR_raise appends to the calling thread's queue, so "bad decrypt" is the older entry and the one
// to be read first.
void QueueTwoErrors() {
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
}

TEST(OpenSslErrors, AllOfTheQueueOrItsFirstEntryAndNothingLeft) {
  QueueTwoErrors();
  const std::string all = base::TakeOpenSslErrors("none");
  EXPECT_NE(all.find("bad decrypt"), std::string::npos) << all;
  EXPECT_NE(all.find("; "), std::string::npos) << all;
  EXPECT_NE(all.find("unsupported cipher"), std::string::npos) << all;
  // Peeking does not remove anything; 0 means that the queue is empty.
  EXPECT_EQ(ERR_peek_error(), 0u);
  // With nothing queued, the caller's own text comes back instead.
  EXPECT_EQ(base::TakeOpenSslErrors("none"), "none");

  QueueTwoErrors();
  const std::string first = base::TakeOpenSslError();
  EXPECT_NE(first.find("bad decrypt"), std::string::npos) << first;
  // The second entry is left out of the message, yet the peek below finds it gone from the queue
  // too, so it cannot turn up in a later, unrelated message.
  EXPECT_EQ(first.find("unsupported cipher"), std::string::npos) << first;
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(base::TakeOpenSslError(), "");
}

}  // namespace
