#pragma once
// The command-line flags of the two access scopes of every harness: full
// access (the agent works without asking) and chat only (no shell, editing,
// writing or sub-agents; reading, searching and web fetching stay).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeko::harness_access {

using ArgvTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Harness id -> full-access flags, in table order.
const ArgvTable& FULL_ACCESS_ARGV();
// Harness id -> chat-only flags, in table order.
const ArgvTable& CHAT_ONLY_ARGV();
// The harnesses whose tables the desktop product's tools share (all but orv).
const std::vector<std::string>& SHARED_WITH_TARNIX();

// A fresh copy of the harness's entry (looked up exactly as given); empty
// when the table has none.
std::vector<std::string> full_access_argv(std::string_view harness);
std::vector<std::string> chat_only_argv(std::string_view harness);

}  // namespace vardeko::harness_access
