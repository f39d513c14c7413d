#pragma once
// The effort router's selection of one turn and its one-line summary for the chat.
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::commands_settings {

struct DecisionSelection {
  std::optional<std::string> effort{};
  std::optional<std::string> effort_fail{};
  std::optional<std::string> model{};
  std::optional<std::string> model_fail{};
  std::optional<std::string> effort_name{};
  std::optional<std::string> model_name{};

  bool operator==(const DecisionSelection&) const = default;
};
using QimSelection = DecisionSelection;

// The line for the chat, e.g. "Qim · effort `high` · model `opus`": each
// half only while the bot's matching show setting is on; none when there is
// no pick or nothing to show.
std::optional<std::string> selection_line(std::string_view profile, const std::optional<DecisionSelection>& pick);

// name, a blank, the value between backticks (its own backticks removed),
// and " (fallback: <reason>)" when the pick fell back.
std::string _format_dial(std::string_view name, std::string_view value, const std::optional<std::string>& fail);
// "Qim" for no name; the trimmed name cut to 80 characters when it is
// printable and holds no backtick; else "the assigned decision model".
std::string _echo_name(const std::optional<std::string>& name);

}  // namespace vardeko::commands_settings
