#pragma once
// Which reasoning effort is in force for a user and where it comes from, as
// the effort card shows it. Worked out afresh on every call from the bot
// settings (when the bot has them) or the user's per-harness turn settings;
// SettingsError of the settings store reaches the caller.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vardeko/access/records.hpp"

namespace vardeko::processor {

// (level in force, label of its source): the bot settings' value and layer
// label, or the per-harness setting with "Product default" when the bot has
// no settings (or there is no principal).
std::pair<std::string, std::string> _effort_in_force(const access::AuthContext& ctx, std::string_view harness);

// " (Required by owner)" when the owner made the effort binding, else "".
std::string _required_effort_mark(const access::AuthContext& ctx, std::string_view harness);

// Whether the user has an effort of their own saved for the harness: the key
// in their personal layer of the bot settings (whatever its value), or a
// saved per-harness effort when the bot has no settings.
bool _person_has_effort_choice(const access::AuthContext& ctx, std::string_view harness);

// `lead`, then a blank line and `note` when there is a note.
std::string _effort_footer(std::string_view lead, std::optional<std::string_view> note);

}  // namespace vardeko::processor
