#pragma once
// The narrow tests asked before the broad signature table: a remote seat the
// desktop tool refused to open, a harness whose own sign-in failed, and codex
// refusing the images of its saved history.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::apierrors {

inline constexpr std::array<std::string_view, 2> MACHINE_TOKEN_NEEDLES{
    "machine_token_forbidden", "machine token cannot open a session"};
inline constexpr std::string_view MACHINE_TOKEN_MESSAGE =
    "🔑 That node's files are on another of your Macs, and this bridge is signed in with a machine token — "
    "which is not allowed to open a session on your own files (deliberately). Sign in on this Mac, then try again.";
inline constexpr std::array<std::string_view, 8> SEAT_NEEDLES{
    "isn't connected right now", "may be asleep or offline",   "did not answer",
    "could not be reached",      "no longer allowed on",       "no shared node matches",
    "is shared in local mode",   "could not start a session on this node"};
inline constexpr std::string_view SEAT_REPLY_PREFIX = "⚠️ ";

inline constexpr std::array<std::string_view, 3> IMAGE_HISTORY_PHRASES{
    "input_image image_url normalization error", "inline base64 image data url", "must be a base64 data url"};

inline constexpr std::array<std::string_view, 4> API_KEY_MARKERS{"api key", "api-key", "api_key", "x-api-key"};
inline constexpr std::array<std::string_view, 11> SIGN_IN_PHRASES{
    "not logged in",         "not signed in",          "please run claude login",   "please run codex login",
    "please run grok login", "session expired",        "session has expired",       "refresh token expired",
    "refresh token has expired", "refresh token is invalid", "refresh token has been revoked"};

// "🔑 " + display name + NAMED_SIGN_IN_SUFFIX.
inline constexpr std::string_view NAMED_SIGN_IN_PREFIX = "🔑 ";
inline constexpr std::string_view NAMED_SIGN_IN_SUFFIX =
    " sign-in failed.\n\nSend /login to sign in again. Then resend your message.";
inline constexpr std::string_view GENERIC_SIGN_IN_MESSAGE =
    "🔑 Sign-in failed.\n\nCheck the selected harness's sign-in credentials. Then resend your message.";

// The reply to a remote seat the desktop tool would not open, or none.
std::optional<std::string> classify_seat_refusal(std::optional<std::string_view> text);

// The reply to a failed harness sign-in, or none. `harness` is the harness id
// ("claude", "codex", "opencode", "orv", "grok"); opencode never gets one.
std::optional<std::string> classify_sign_in(std::optional<std::string_view> text, std::string_view harness);

// Whether codex rejected the images stored in its saved history: all three
// image-history phrases occur, in any order and case.
bool is_codex_image_history_error(std::optional<std::string_view> text);

}  // namespace vardeko::apierrors
