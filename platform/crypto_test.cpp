#include "platform/crypto.hpp"

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

TEST(Sha256Running, PiecesGiveTheDigestOfTheWhole) {
  Sha256 running;
  EXPECT_EQ(running.hex_digest(), sha256_hex(""));
  running.update("hello ");
  EXPECT_EQ(running.hex_digest(), sha256_hex("hello ")) << "reading the digest does not end the input";
  running.update("world");
  EXPECT_EQ(running.hex_digest(), sha256_hex("hello world"));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  running.reset();
  running.update("abc");
  EXPECT_EQ(running.hex_digest(), sha256_hex("abc"));
}

}  // namespace
}  // namespace platform::crypto
