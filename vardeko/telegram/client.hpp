#pragma once
// The Telegram Bot API client of one bot token: what the module fixes when it
// is loaded (the token check, retry counts, the cloud host, media signatures)
// and the client's state.
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vardeko/profiles/profiles.hpp"

namespace vardeko::telegram {

inline constexpr std::string_view NO_TOKEN_MESSAGE = "no bot token provided";
inline constexpr std::string_view MALFORMED_TOKEN_MESSAGE = "malformed bot token (expected '<digits>:<token>').";

// True when the whole of `token` is three or more ASCII digits (the bot's id),
// a colon, and twenty or more of A-Z, a-z, 0-9, "_" and "-"; nothing may come
// before or after, not even a line feed.
bool _token_matches(std::string_view token);

// Attempts at one HTML text chunk; a transient failure of any but the last is
// followed by a pause and the next attempt.
inline constexpr int HTML_SEND_ATTEMPTS = 3;
// The pause in seconds before another attempt after a transient failure.
inline constexpr double HTML_SEND_RETRY_DELAY = 1.5;
// Attempts at one multipart upload.
inline constexpr int UPLOAD_ATTEMPTS = 2;

// The host name of `api_base`, lower-cased; netfallback::HOST when the URL
// names none.
std::string _cloud_host_of(std::string_view api_base);
// The cloud Bot API endpoint's host: of config::API_BASE, or the network
// fallback's HOST. Only connections to it are pinned to an IPv4 address and
// reported to the network fallback.
const std::string& CLOUD_HOST();

// Leading bytes by which an image kind is named, tried in this order (WebP is
// told by its RIFF and WEBP markers).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> IMAGE_SIGNATURES = {{
    {"png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {"jpeg", std::string_view("\xFF\xD8\xFF", 3)},
    {"gif", "GIF87a"},
    {"gif", "GIF89a"},
}};

// Leading bytes of a file read to sniff its media type.
inline constexpr std::size_t SNIFF_HEAD_BYTES = 512;

// Major brands of an MP4 file-type box ("ftyp" at bytes 4 to 7, the brand at 8
// to 11) that Telegram plays as sent; other videos are transcoded first.
inline constexpr std::array<std::string_view, 5> TELEGRAM_MP4_BRANDS = {"isom", "iso2", "mp41", "mp42", "avc1"};

// File-type brands of audio and still images: no video by the header.
inline constexpr std::array<std::string_view, 11> NON_VIDEO_FTYP_BRANDS = {
    "M4A ", "M4B ", "M4P ", "avif", "avis", "heic", "heix", "hevc", "hevx", "mif1", "msf1",
};

// File-name extensions (compared in lower case) that make a file a video when
// its leading bytes name neither an image nor a video.
inline constexpr std::array<std::string_view, 17> VIDEO_EXTENSIONS = {
    ".3g2", ".3gp", ".avi", ".m2ts", ".m2v", ".m4v", ".mkv",  ".mov", ".mp4",
    ".mpe", ".mpeg", ".mpg", ".ogv", ".qt",  ".ts",  ".webm", ".wmv",
};

// Seconds one ffmpeg run may take when a video is transcoded to MP4.
inline constexpr int FFMPEG_TIMEOUT = 60;

// The credential a client is bound to: a snapshot of four values of its
// profile, compared again before every request.
struct ProfileBinding {
  std::string slug{};
  std::optional<std::string> credential_id{};
  std::optional<profiles::JsonValue> credential{};  // the vault reference
  std::optional<std::string> generation{};

  bool operator==(const ProfileBinding&) const = default;
};

struct TelegramClientOptions {
  // Socket time-out in seconds of every call that names none;
  // config::transport().HTTP_TIMEOUT when unset.
  std::optional<long long> timeout{};
  // A local Bot API server's base; none (or the cloud base) for the cloud.
  std::optional<std::string> api_base{};
};

// The client of one bot token.
class TelegramClient {
 public:
  // Checks the token (TelegramError NO_TOKEN_MESSAGE or
  // MALFORMED_TOKEN_MESSAGE, the token never trimmed) and the API base. Opens
  // no connection and sends nothing.
  explicit TelegramClient(std::string_view token, const TelegramClientOptions& options = {});
  TelegramClient(const TelegramClient&) = delete;
  TelegramClient& operator=(const TelegramClient&) = delete;

  // The canonical local server base of `api_base`, or none for the cloud
  // endpoint; a refused base raises TelegramError with the refusal's message.
  static std::optional<std::string> _accept_api_base(const std::optional<std::string>& api_base);

 private:
  std::string _token;
  long long _timeout;
  std::optional<std::string> _api_base;
  // A refusal that sent a photo as a document for its size, until handed out.
  std::optional<std::string> _photo_size_notice{};
  std::optional<ProfileBinding> _profile_binding{};
  // Set once and for good; read by requests on every thread.
  std::atomic<bool> _retired{false};
  // Run after each successful poll until it returns true, then dropped.
  std::function<bool()> _activation_callback{};
};

}  // namespace vardeko::telegram
