#pragma once
// Byte-to-text encodings.
#include <string>
#include <string_view>

namespace platform::encoding {

// RFC 4648 base32, standard alphabet, with "=" padding.
std::string base32_encode(std::string_view bytes);
// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);

}  // namespace platform::encoding
