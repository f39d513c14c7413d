#pragma once
// Masking what must not leave the bridge in agent text: credentials the agent
// saw (bearer tokens, secret fields, bot tokens, provider keys, URL queries,
// long random tokens) and paths into the owner's home folder.
#include <string>
#include <string_view>

namespace vardeko::agent {

// The six secret rules applied in order, each to the output of the one before:
// bearer tokens, secret fields (name=value / name: value), Telegram bot
// tokens, provider API keys, URL queries, long random-looking tokens.
std::string _redact_secrets(std::string_view text);

// Every /Users/<name>/... path shortened to "~/..." (and to "…/" plus its last
// three components when still longer than 48 characters); a path that leads
// into a credential store becomes "<redacted-path>".
std::string _shorten_user_paths(std::string_view text);

// Secrets first, then paths.
std::string _redact_relay_text(std::string_view text);

// At least one upper-case letter, one lower-case letter and two digits (ASCII).
bool _looks_random(std::string_view token);

}  // namespace vardeko::agent
