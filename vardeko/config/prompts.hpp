#pragma once
// The assistant's display name and the texts that carry it to the models: the
// quick acknowledgement's fast-lane and judge prompts and the system note of
// agent turns.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

inline constexpr std::string_view DEFAULT_ASSISTANT_NAME = "Assistant";
// Longest name, in characters (code points).
inline constexpr std::size_t MAX_ASSISTANT_NAME_LEN = 40;

// The one cleaning of every assistant name that enters the bridge: white-space
// runs become one space, characters that are not printable are dropped, the
// name is cut to MAX_ASSISTANT_NAME_LEN and trimmed. Never empty: none, or a
// name that cleans to nothing, gives DEFAULT_ASSISTANT_NAME.
std::string sanitize_assistant_name(std::optional<std::string_view> raw);

// True when `text` holds nothing but white space as the name cleaning counts
// it (the Unicode spaces and line and paragraph separators included).
bool _is_blank_name(std::string_view text);

// The name in force for a bot profile, looked up afresh on every call: a
// non-blank VARDEKO_ASSISTANT_NAME, else the bot settings store when it is in
// force for the profile, else the saved name file, else the default.
std::string _read_assistant_name(std::optional<std::string_view> profile = std::nullopt);

// The fast lane's system prompt, the judge's prompt and the system note of an
// agent turn, for `name` (none: ASSISTANT_NAME as read at load). The name and
// channel are inserted as given.
std::string _build_ack_system_prompt(std::optional<std::string_view> name = std::nullopt);
std::string _build_ack_judge_prompt(std::optional<std::string_view> name = std::nullopt);

struct ChannelNoteOptions {
  std::string channel_name{"Telegram"};
};
std::string _build_channel_system_note(std::optional<std::string_view> name = std::nullopt,
                                       const ChannelNoteOptions& options = {});
std::string _build_telegram_system_note(std::optional<std::string_view> name = std::nullopt);

// The name read when the configuration is loaded and the texts built from it:
// the fallbacks of callers that are given no name or prompt of their own.
struct PromptSettings {
  std::string ASSISTANT_NAME, ACK_SYSTEM_PROMPT, ACK_JUDGE_PROMPT, TELEGRAM_SYSTEM_NOTE;
};

PromptSettings _make_prompt_settings(const LoadContext& context);
inline const PromptSettings& prompts() { return loaded<PromptSettings, _make_prompt_settings>(); }
inline const std::string& ASSISTANT_NAME() { return prompts().ASSISTANT_NAME; }
inline const std::string& ACK_SYSTEM_PROMPT() { return prompts().ACK_SYSTEM_PROMPT; }
inline const std::string& ACK_JUDGE_PROMPT() { return prompts().ACK_JUDGE_PROMPT; }
inline const std::string& TELEGRAM_SYSTEM_NOTE() { return prompts().TELEGRAM_SYSTEM_NOTE; }

}  // namespace vardeko::config
