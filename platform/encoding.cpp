#include "platform/encoding.hpp"

namespace platform::encoding {

std::string base32_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char block[5] = {0, 0, 0, 0, 0};
    std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    for (std::size_t k = 0; k < n; ++k) block[k] = static_cast<unsigned char>(bytes[i + k]);
    unsigned long long bits = 0;
    for (unsigned char b : block) bits = (bits << 8) | b;
    // 5 input bytes give 8 symbols; a short block gives fewer, then padding.
    static constexpr std::size_t symbols_for[] = {0, 2, 4, 5, 7, 8};
    for (std::size_t s = 0; s < 8; ++s) {
      if (s < symbols_for[n]) {
        out.push_back(alphabet[(bits >> (35 - 5 * s)) & 0x1F]);
      } else {
        out.push_back('=');
      }
    }
    i += n;
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace platform::encoding
