#include "platform/crypto.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "platform/encoding.hpp"

namespace platform::crypto {

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view data) { return encoding::hex_encode(sha256(data)); }

}  // namespace platform::crypto
