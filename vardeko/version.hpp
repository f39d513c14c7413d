#pragma once
// The bridge's version: printed by the command line's version flag, shown in
// the chat status report and compared by the self-update with what its update
// channel offers.
#include <string_view>

namespace vardeko {

inline constexpr std::string_view version = "0.64.38";

}  // namespace vardeko
