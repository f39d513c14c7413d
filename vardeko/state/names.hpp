#pragma once
// The saved assistant name: the bot settings store's "name" of the profile
// when the store serves it, else the installation's assistant-name file.
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

// The saved name, cleaned; none when no name is saved. The chosen profile is
// `profile` when non-empty, else the principal's profile, else the default.
// The store's value counts only as a non-blank text; the file is read when
// the store does not serve the name (none when it is missing, unreadable, not
// UTF-8 or blank). Errors of the store reach the caller.
std::optional<std::string> read_assistant_name(std::optional<std::string_view> profile = std::nullopt,
                                               const Principal* principal = nullptr);

// Saves the name, cleaned (an empty or blank name saves DEFAULT_ASSISTANT_NAME),
// for the profile chosen as for read_assistant_name: in the bot settings store
// when it takes the change, else in the assistant-name file, replaced whole.
// Throws bot_settings::SettingsError, before anything is written, while the
// name is pinned ("invalid_request") or while a running daemon would not see
// the file ("unsupported"); the store's own refusals and errors of the write
// reach the caller.
void write_assistant_name(std::string_view name, std::optional<std::string_view> profile = std::nullopt,
                          const Principal* principal = nullptr);

}  // namespace vardeko::state
