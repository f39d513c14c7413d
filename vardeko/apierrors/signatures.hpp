#pragma once
// The broad table of known failures: an error text of a failed agent turn
// becomes one fixed chat reply, the first matching row winning. Needles are
// lower-case substrings of the lower-cased error text, no word boundaries.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vardeko::apierrors {

// The product's web-service account page, where harness API keys are minted.
inline constexpr std::string_view ACCOUNT_PAGE_URL = "https://tarnix.app/account";

inline constexpr std::array<std::string_view, 9> CONTEXT_WINDOW_NEEDLES{
    "prompt is too long", "too long",         "context length", "context_length",     "context window",
    "maximum context",    "too many tokens", "token limit",    "exceeds the maximum"};
inline constexpr std::string_view CONTEXT_WINDOW_MESSAGE =
    "📏 The conversation is too long for the model's context window. Start a fresh thread with /new (or send a "
    "shorter message).";

// The product's own harness without its API key on this Mac.
inline constexpr std::array<std::string_view, 2> HARNESS_KEY_NEEDLES{
    "vadavuru_api_key", "no usable credential for provider vadavuru"};
// HARNESS_KEY_PREFIX + account page address + HARNESS_KEY_SUFFIX.
inline constexpr std::string_view HARNESS_KEY_PREFIX = "🔑 The Vardeko harness has no API key on this Mac. Mint one at ";
inline constexpr std::string_view HARNESS_KEY_SUFFIX = ", then add it with `vardeko lane set-key`.";
const std::string& harness_key_message();

inline constexpr std::string_view IMAGE_HISTORY_MESSAGE =
    "⚠️ Codex rejected the saved image history. I did not retry this turn. Conversation recovery could not "
    "complete. `/new` starts a fresh conversation and loses this chat context.";

inline constexpr std::string_view CODEX_TOO_OLD_MESSAGE =
    "⬆️ The Codex CLI on this Mac is too old for that model. Upgrade Codex (`npm i -g @openai/codex@latest`), or "
    "pick another model with /harness codex <model>.";
inline constexpr std::string_view OVERLOADED_MESSAGE =
    "🌩️ Anthropic is overloaded right now (a temporary capacity blip). Resend in a minute.";
inline constexpr std::string_view RATE_LIMIT_MESSAGE =
    "🚦 Hit the Anthropic API rate limit. Wait a minute or two, then resend.";
inline constexpr std::string_view USAGE_LIMIT_MESSAGE =
    "📉 The Claude subscription's usage limit was reached. It resets on a rolling window — try again later.";
inline constexpr std::string_view CREDIT_MESSAGE =
    "💳 API credit/quota issue — the account balance or plan limit needs attention.";
inline constexpr std::string_view MAX_TURNS_MESSAGE =
    "🔁 The agent hit its max-turns limit on this turn. Try a more specific ask, or /new.";
inline constexpr std::string_view AUTHENTICATION_MESSAGE =
    "🔑 Authentication with the API failed. Check the provider's credentials and try again.";
inline constexpr std::string_view TIMEOUT_MESSAGE = "⏱️ The API request timed out. Try again.";
inline constexpr std::string_view NETWORK_MESSAGE =
    "📡 A network error reaching the API. Check connectivity and resend.";
inline constexpr std::string_view SERVER_ERROR_MESSAGE =
    "🛠️ The API returned a server error (usually transient). Resend shortly.";

struct Signature {
  std::span<const std::string_view> needles;
  std::string_view reply;
};

namespace signature_needles {
inline constexpr std::array<std::string_view, 1> CODEX_TOO_OLD{"requires a newer version of codex"};
inline constexpr std::array<std::string_view, 3> OVERLOADED{"overloaded", "overloaded_error", "529"};
inline constexpr std::array<std::string_view, 4> RATE_LIMIT{"rate_limit", "rate limit", "429", "too many requests"};
inline constexpr std::array<std::string_view, 8> USAGE_LIMIT{
    "usage limit", "usage_limit", "limit will reset", "limit reached", "5-hour", "five-hour", "resets at", "reset at"};
inline constexpr std::array<std::string_view, 8> CREDIT{
    "credit balance", "out of credits", "add credits", "insufficient", "quota", "billing", "payment required", "402"};
inline constexpr std::array<std::string_view, 4> MAX_TURNS{
    "max_turns", "max turns", "error_max_turns", "maximum number of turns"};
inline constexpr std::array<std::string_view, 9> AUTHENTICATION{
    "authentication", "authentication_error", "invalid x-api-key", "401",      "unauthorized",
    "expired",        "please run",           "claude login",      "re-login"};
inline constexpr std::array<std::string_view, 4> TIMEOUT{"timed out", "timeout", "etimedout", "deadline exceeded"};
inline constexpr std::array<std::string_view, 6> NETWORK{
    "econnreset", "enotfound", "getaddrinfo", "network error", "connection error", "connection reset"};
inline constexpr std::array<std::string_view, 6> SERVER_ERROR{
    "500", "internal server error", "502", "bad gateway", "503", "service unavailable"};
}  // namespace signature_needles

// The rows in the order they are tried.
inline constexpr std::array<Signature, 11> SIGNATURES{{
    {signature_needles::CODEX_TOO_OLD, CODEX_TOO_OLD_MESSAGE},
    {signature_needles::OVERLOADED, OVERLOADED_MESSAGE},
    {signature_needles::RATE_LIMIT, RATE_LIMIT_MESSAGE},
    {signature_needles::USAGE_LIMIT, USAGE_LIMIT_MESSAGE},
    {signature_needles::CREDIT, CREDIT_MESSAGE},
    {CONTEXT_WINDOW_NEEDLES, CONTEXT_WINDOW_MESSAGE},
    {signature_needles::MAX_TURNS, MAX_TURNS_MESSAGE},
    {signature_needles::AUTHENTICATION, AUTHENTICATION_MESSAGE},
    {signature_needles::TIMEOUT, TIMEOUT_MESSAGE},
    {signature_needles::NETWORK, NETWORK_MESSAGE},
    {signature_needles::SERVER_ERROR, SERVER_ERROR_MESSAGE},
}};

// The fixed reply for a known failure in `text`, or none.
std::optional<std::string> classify(std::optional<std::string_view> text);

// Whether `text` means the conversation no longer fits the context window:
// exactly when classify gives CONTEXT_WINDOW_MESSAGE for it.
bool is_context_overflow(std::optional<std::string_view> text);

}  // namespace vardeko::apierrors
