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

// `bytes` bytes from the secure random source, as 2 * `bytes` lower-case
// hexadecimal digits.
std::string random_hex(std::size_t bytes);

// A new random (version 4) UUID as 32 lower-case hexadecimal digits, no dashes.
std::string uuid4_hex();

}  // namespace platform::crypto
