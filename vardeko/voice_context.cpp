#include "vardeko/voice_context.hpp"

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::voice_context {

VoiceText::VoiceText(std::string text_, std::string source_) : text(std::move(text_)), source(std::move(source_)) {
  if (source != SOURCE_TTS_INPUT && source != SOURCE_SUPPLIED) {
    throw VoiceContextError("unsupported voice text source");
  }
  bool valid = platform::utf8::is_valid(text);
  bool blank = true;
  if (valid) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto c = platform::utf8::next(text, pos);
      if (c && !platform::unicode::is_space(*c)) blank = false;
    }
  } else {
    blank = false;
  }
  if (blank || text.find('\0') != std::string::npos) {
    throw VoiceContextError("voice text must be nonempty text without NUL characters");
  }
  if (!valid) throw VoiceContextError("voice text must be valid UTF-8");
  if (text.size() > MAX_TEXT_BYTES) throw VoiceContextError("voice text exceeds its byte limit");
}

}  // namespace vardeko::voice_context
