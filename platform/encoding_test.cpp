#include "platform/encoding.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace platform {
namespace {

TEST(Base32, Rfc4648TestVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [in, out] : vectors) EXPECT_EQ(encoding::base32_encode(in), out) << in;
  EXPECT_EQ(encoding::base32_encode(std::string("\xff\x00", 2)), "74AA====");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(encoding::hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256("abc").size(), 32u);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(Uuid4, RandomVersionFourHex) {
  std::string a = crypto::uuid4_hex(), b = crypto::uuid4_hex();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[12], '4') << "version nibble";
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos) << "variant bits";
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(RandomHex, LengthAndFreshness) {
  std::string a = crypto::random_hex(16), b = crypto::random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(crypto::random_hex(0), "");
}

}  // namespace
}  // namespace platform
