#pragma once
// Digests and random values (OpenSSL's libcrypto underneath).
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::crypto {

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);
// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// A running SHA-256: bytes go in piece by piece, the digest can be read at
// any time and more bytes added afterwards.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything so far, as 64 lower-case hexadecimal digits.
  std::string hex_digest() const;
  // Back to the digest of no input.
  void reset();

 private:
  void* context_;
};

// `bytes` bytes from the secure random source, as 2 * `bytes` lower-case
// hexadecimal digits.
std::string random_hex(std::size_t bytes);

// `bytes` raw bytes from the secure random source.
std::string random_bytes(std::size_t bytes);

// PBKDF2 (RFC 8018) with HMAC-SHA256: `length` bytes derived from `password`
// and `salt` in `iterations` rounds. std::invalid_argument for a count below 1
// or above what OpenSSL takes (2147483647).
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, long long iterations,
                               std::size_t length = 32);

// Whether `a` and `b` hold the same bytes; for equal lengths the time taken
// does not depend on where they differ, so secrets can be compared with it.
bool constant_time_equal(std::string_view a, std::string_view b);

// A new random (version 4) UUID as 32 lower-case hexadecimal digits, no dashes.
std::string uuid4_hex();

}  // namespace platform::crypto
