#pragma once
// The whole assistant message of one event, and agent text made into one
// short line for the chat.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/agent/stream_events.hpp"

namespace vardeko::agent {

// The trimmed whole assistant message of a codex "item.completed"
// agent_message, an opencode "text" part or a claude "assistant" message
// (its text blocks joined by a blank line); none for every other event and
// for a message of only white space. Never "".
std::optional<std::string> _full_text_from_event(const Event& event);

// `text` as one line of at most `maxlen` characters: white space collapsed;
// a longer text cut after a sentence end in its last two thirds, else before
// its last space with "…" appended (one character more when no space is
// there). "" for a text of only white space.
std::string _clean_narration(std::string_view text, std::size_t maxlen);

}  // namespace vardeko::agent
