#pragma once
// The fixed bounds of external delivery records.
#include <cstddef>

namespace vardeko::external_delivery {

// The longest reply quote, in characters, that a delivery's reply record
// accepts.
inline constexpr std::size_t QUOTE_MAX_CHARS = 2000;

}  // namespace vardeko::external_delivery
