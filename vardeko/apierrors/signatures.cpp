#include "vardeko/apierrors/signatures.hpp"

#include "vardeko/apierrors/sign_in.hpp"
#include "vardeko/apierrors/text.hpp"

namespace vardeko::apierrors {

const std::string& harness_key_message() {
  static const std::string message =
      std::string(HARNESS_KEY_PREFIX) + std::string(ACCOUNT_PAGE_URL) + std::string(HARNESS_KEY_SUFFIX);
  return message;
}

std::optional<std::string> classify(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string lowered = _lower(*text);
  if (is_codex_image_history_error(text)) return std::string(IMAGE_HISTORY_MESSAGE);
  if (_contains_any(lowered, HARNESS_KEY_NEEDLES)) return harness_key_message();
  for (const Signature& row : SIGNATURES) {
    if (_contains_any(lowered, row.needles)) return std::string(row.reply);
  }
  return std::nullopt;
}

bool is_context_overflow(std::optional<std::string_view> text) {
  return classify(text) == CONTEXT_WINDOW_MESSAGE;
}

}  // namespace vardeko::apierrors
