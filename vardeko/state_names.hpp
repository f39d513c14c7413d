#pragma once
// The saved assistant name: the bot settings store's "name" of the profile
// when the store serves it, else the installation's assistant-name file.
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/state_core.hpp"

namespace vardeko::state {

// The saved name, cleaned; none when no name is saved. The chosen profile is
// `profile` when non-empty, else the principal's profile, else the default.
// The store's value counts only as a non-blank text; the file is read when
// the store does not serve the name (none when it is missing, unreadable, not
// UTF-8 or blank). Errors of the store reach the caller.
std::optional<std::string> read_assistant_name(std::optional<std::string_view> profile = std::nullopt,
                                               const Principal* principal = nullptr);

}  // namespace vardeko::state
