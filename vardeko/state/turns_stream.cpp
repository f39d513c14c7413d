#include "vardeko/state/turns_stream.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/turns_bridge.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {


std::optional<std::string_view> v1_rename(std::string_view word) {
  for (const auto& [old_word, new_word] : STREAM_V1_RENAMES) {
    if (old_word == word) return new_word;
  }
  return std::nullopt;
}

}  // namespace

fs::path _stream_vocab_file(const Principal* principal) {
  return _principal_dir(principal) / std::string(STREAM_VOCAB_NAME);
}

bool _stream_vocab_is_v2(const Principal* principal) {
  std::optional<std::string> text = platform::files::read_text_or_none(_stream_vocab_file(principal));
  return text && config::_trim(*text) == STREAM_VOCAB_V2;
}

void _mark_stream_vocab_v2(const Principal* principal) {
  _atomic_write(_stream_vocab_file(principal), STREAM_VOCAB_V2);
}

std::optional<std::string> read_stream_mode(const Principal* principal) {
  if (auto stored = _store_read(principal, STREAM_KEY)) {
    if (stored->is_null()) return std::nullopt;
    return _value_text(*stored);
  }
  fs::path file = _stream_file(principal);
  std::optional<std::string> text = platform::files::read_text_or_none(file);
  if (!text) return std::nullopt;
  std::string word = config::_lower(config::_trim(*text));
  // The file is carried over to today's names on the way, but a read still
  // answers when those writes fail: the next read tries again.
  if (!_stream_vocab_is_v2(principal)) {
    std::string original = word;
    std::optional<std::string_view> renamed = v1_rename(word);
    if (renamed) {
      word = std::string(*renamed);
      try {
        _atomic_write(file, word);
      } catch (const OSError&) {
        // Still the old word: the marker must keep saying so.
        return config::normalize_stream_mode(word);
      }
    }
    try {
      _mark_stream_vocab_v2(principal);
    } catch (const OSError&) {
      // Without the marker a renamed word would be read in the old
      // vocabulary next time ("concise" as "summary"): put the old word back.
      if (renamed) {
        try {
          _atomic_write(file, original);
        } catch (const OSError&) {
        }
      }
      return config::normalize_stream_mode(word);
    }
  }
  std::optional<std::string> mode = config::normalize_stream_mode(word);
  if (mode && *mode != word) {
    try {
      _atomic_write(file, *mode);
    } catch (const OSError&) {
      // The older spelling still reads as the same mode.
    }
  }
  return mode;
}

void write_stream_mode(std::string_view mode, const Principal* principal) {
  std::string value = config::normalize_stream_mode(mode).value_or(std::string(mode));
  if (_store_write(principal, STREAM_KEY, nlohmann::json(value))) {
    _mark_stream_vocab_v2(principal);
    return;
  }
  _atomic_write(_stream_file(principal), value);
  _mark_stream_vocab_v2(principal);
}

std::string current_stream_mode(const Principal* principal) {
  std::optional<std::string> mode = read_stream_mode(principal);
  if (mode && !mode->empty()) return *mode;
  return config::DEFAULT_STREAM_MODE();
}

}  // namespace vardeko::state
