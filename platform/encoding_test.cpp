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

TEST(RandomBytes, LengthAndFreshness) {
  EXPECT_EQ(crypto::random_bytes(32).size(), 32u);
  EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
  EXPECT_EQ(crypto::random_bytes(0), "");
}

// Published PBKDF2-HMAC-SHA256 vectors (RFC 7914 section 11 and the widely
// used set derived from RFC 6070).
TEST(Pbkdf2HmacSha256, KnownVectors) {
  struct Case {
    std::string password, salt;
    long long iterations;
    std::size_t length;
    std::string hex;
  };
  const Case cases[] = {
      {"password", "salt", 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + "/" + std::to_string(c.iterations));
    EXPECT_EQ(encoding::hex_encode(crypto::pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, c.length)), c.hex);
  }
}

TEST(Pbkdf2HmacSha256, RefusesCountsOutsideTheRange) {
  for (long long bad : {0LL, -1LL, 2147483648LL}) {
    EXPECT_THROW(crypto::pbkdf2_hmac_sha256("p", "s", bad), std::invalid_argument) << bad;
  }
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
  EXPECT_TRUE(crypto::constant_time_equal("", ""));
  EXPECT_TRUE(crypto::constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(crypto::constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(crypto::constant_time_equal("xbc", "abc"));
  EXPECT_FALSE(crypto::constant_time_equal("", "a"));
}

}  // namespace
}  // namespace platform
