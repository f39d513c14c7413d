#include "vardeko/telegram/errors.hpp"

#include <algorithm>
#include <span>

#include "platform/unicode.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"

namespace vardeko::telegram {

namespace {

bool holds_marker(const std::exception& error, std::span<const std::string_view> markers) {
  std::string text = platform::unicode::lower(error.what());
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

}  // namespace

std::string _masked(std::string_view message) { return bot_credentials::redact(message); }

bool _is_parse_error(const std::exception& error) { return holds_marker(error, PARSE_ERROR_MARKERS); }
bool _is_transient(const std::exception& error) { return holds_marker(error, TRANSIENT_MARKERS); }
bool _is_photo_content_error(const std::exception& error) { return holds_marker(error, PHOTO_CONTENT_ERROR_MARKERS); }
bool _is_photo_size_error(const std::exception& error) {
  std::string_view marker = PHOTO_SIZE_ERROR_MARKER;
  return holds_marker(error, std::span<const std::string_view>(&marker, 1));
}
bool _is_video_content_error(const std::exception& error) { return holds_marker(error, VIDEO_CONTENT_ERROR_MARKERS); }

}  // namespace vardeko::telegram
