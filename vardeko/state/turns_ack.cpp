#include "vardeko/state/turns_ack.hpp"

#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/turns_bridge.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {


// The whole file trimmed and lower-cased when it is one of `valid`; none for
// a missing, unreadable or non-UTF-8 file and for any other word.
template <typename Words>
std::optional<std::string> read_word(const fs::path& path, const Words& valid) {
  std::optional<std::string> text = platform::files::read_text_or_none(path);
  if (!text) return std::nullopt;
  std::string word = config::_lower(config::_trim(*text));
  for (std::string_view v : valid) {
    if (v == word) return word;
  }
  return std::nullopt;
}

std::string hex_escape(char prefix, unsigned long value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\%c%0*lx", prefix, digits, value);
  return buffer;
}

}  // namespace

std::string _quoted_text(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    std::optional<char32_t> cp = platform::utf8::next(text, pos);
    if (!cp) {
      // Bytes that are no character are shown one by one.
      for (std::size_t i = start; i < pos; ++i) out += hex_escape('x', static_cast<unsigned char>(text[i]), 2);
      continue;
    }
    char32_t c = *cp;
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U' ' || platform::unicode::is_printable(c)) {
      out.append(text.substr(start, pos - start));
    } else if (c <= 0xFF) {
      out += hex_escape('x', c, 2);
    } else if (c <= 0xFFFF) {
      out += hex_escape('u', c, 4);
    } else {
      out += hex_escape('U', c, 8);
    }
  }
  out += quote;
  return out;
}

// --- Ack mode ----------------------------------------------------------------------------

std::optional<std::string> read_ack_mode(const Principal* principal) {
  if (auto stored = _store_read(principal, ACK_MODE_KEY)) {
    if (stored->is_null()) return std::nullopt;
    return _value_text(*stored);
  }
  return read_word(_ack_file(principal), config::VALID_ACK_MODES);
}

void write_ack_mode(std::string_view mode, const Principal* principal) {
  if (_store_write(principal, ACK_MODE_KEY, nlohmann::json(std::string(mode)))) return;
  _atomic_write(_ack_file(principal), mode);
}

std::string current_ack_mode(const Principal* principal) {
  std::optional<std::string> mode = read_ack_mode(principal);
  if (mode && !mode->empty()) return *mode;
  return config::turn_features().DEFAULT_ACK_MODE;
}

// --- Ack model and judge -----------------------------------------------------------------

namespace {

struct AckSetting {
  std::string_view key;
  std::string_view file_name;
  std::string_view word;  // in the invalid-name message
  fs::path installation_file;
  std::string configured_default;
  std::string_view builtin_default;
};

AckSetting model_setting() {
  return {ACK_MODEL_KEY,
          ACK_MODEL_NAME,
          "model",
          config::state_paths().ACK_MODEL_FILE,
          config::turn_features().DEFAULT_ACK_MODEL,
          config::BUILTIN_ACK_MODEL};
}

AckSetting judge_setting() {
  return {ACK_JUDGE_KEY,
          ACK_JUDGE_NAME,
          "judge",
          config::state_paths().ACK_JUDGE_FILE,
          config::turn_features().DEFAULT_ACK_JUDGE,
          config::BUILTIN_ACK_JUDGE};
}

std::optional<std::string> read_ack_name(const AckSetting& setting, const Principal* principal) {
  if (auto stored = _catalog_value(principal, setting.key)) {
    if (stored->is_null()) return std::nullopt;
    return config::normalize_ack_model(_value_text(*stored));
  }
  if (auto own = _unserved_ack_path(principal, setting.file_name)) {
    std::optional<std::string> name = _read_ack_text(*own);
    if (name && !name->empty()) return name;
  }
  return _read_ack_text(setting.installation_file);
}

void write_ack_name(const AckSetting& setting, std::string_view model, const Principal* principal) {
  std::optional<std::string> name = config::normalize_ack_model(model);
  if (!name) {
    throw ValueError("invalid ack " + std::string(setting.word) + " " + _quoted_text(model) +
                     " (want provider/model)");
  }
  if (principal != nullptr && _write_catalog(setting.key, nlohmann::json(*name), principal, std::nullopt)) return;
  std::optional<fs::path> own = _unserved_ack_path(principal, setting.file_name);
  _refuse_unverified_legacy_write();
  _atomic_write(own ? *own : setting.installation_file, *name);
}

std::string current_ack_name(const AckSetting& setting, const Principal* principal) {
  std::optional<std::string> name = read_ack_name(setting, principal);
  if (name && !name->empty()) return *name;
  // The environment's value is not checked at start, so it is checked here.
  if (auto configured = config::normalize_ack_model(setting.configured_default)) return *configured;
  return std::string(setting.builtin_default);
}

}  // namespace

std::optional<std::string> _read_ack_text(const fs::path& path) {
  std::optional<std::string> text = platform::files::read_text_or_none(path);
  if (!text) return std::nullopt;
  return config::normalize_ack_model(config::_trim(*text));
}

std::optional<fs::path> _unserved_ack_path(const Principal* principal, std::string_view name) {
  if (principal == nullptr || _store_serves(principal)) return std::nullopt;
  return _principal_dir(principal) / std::string(name);
}

std::optional<std::string> read_ack_model(const Principal* principal) {
  return read_ack_name(model_setting(), principal);
}
std::optional<std::string> read_ack_judge(const Principal* principal) {
  return read_ack_name(judge_setting(), principal);
}
void write_ack_model(std::string_view model, const Principal* principal) {
  write_ack_name(model_setting(), model, principal);
}
void write_ack_judge(std::string_view model, const Principal* principal) {
  write_ack_name(judge_setting(), model, principal);
}
std::string current_ack_model(const Principal* principal) { return current_ack_name(model_setting(), principal); }
std::string current_ack_judge(const Principal* principal) { return current_ack_name(judge_setting(), principal); }

// --- Relock ------------------------------------------------------------------------------

namespace {

std::optional<std::string_view> relock_key(std::string_view event) {
  for (const auto& [e, key] : RELOCK_KEYS) {
    if (e == event) return key;
  }
  return std::nullopt;
}

std::optional<fs::path> relock_file(std::string_view event) {
  for (const auto& [e, path] : config::turn_features().RELOCK_FILES) {
    if (e == event) return path;
  }
  return std::nullopt;
}

std::optional<std::string> chosen_profile(std::optional<std::string_view> profile, const Principal* principal) {
  if (profile && !profile->empty()) return std::string(*profile);
  if (principal != nullptr) return principal->profile;
  return std::nullopt;
}

std::out_of_range unknown_event(std::string_view event) {
  return std::out_of_range("unknown relock event " + _quoted_text(event));
}

}  // namespace

std::optional<std::string> read_relock(std::string_view event, std::optional<std::string_view> profile,
                                       const Principal* principal) {
  std::optional<std::string> chosen = chosen_profile(profile, principal);
  if (auto key = relock_key(event)) {
    if (auto stored = _catalog_value(nullptr, *key, chosen)) return _on_off_value(*stored);
  }
  std::optional<fs::path> path = relock_file(event);
  if (!path) return std::nullopt;
  return read_word(*path, config::VALID_RELOCK_MODES);
}

void write_relock(std::string_view event, std::string_view mode, std::optional<std::string_view> profile,
                  const Principal* principal) {
  std::optional<std::string> chosen = chosen_profile(profile, principal);
  std::optional<std::string_view> key = relock_key(event);
  if (key && (mode == "on" || mode == "off") &&
      _write_catalog(*key, nlohmann::json(mode == "on"), nullptr, chosen)) {
    return;
  }
  std::optional<fs::path> path = relock_file(event);
  if (!path) throw unknown_event(event);
  _refuse_unverified_legacy_write();
  _atomic_write(*path, mode);
}

std::string current_relock(std::string_view event, std::optional<std::string_view> profile,
                           const Principal* principal) {
  std::optional<std::string> stored = read_relock(event, profile, principal);
  if (stored && !stored->empty()) return *stored;
  for (const auto& [e, mode] : config::turn_features().RELOCK_DEFAULTS) {
    if (e == event) return mode;
  }
  throw unknown_event(event);
}

std::optional<std::string> read_relock_on_node_switch(std::optional<std::string_view> profile,
                                                      const Principal* principal) {
  return read_relock("node-switch", profile, principal);
}
void write_relock_on_node_switch(std::string_view mode, std::optional<std::string_view> profile,
                                 const Principal* principal) {
  write_relock("node-switch", mode, profile, principal);
}
std::string current_relock_on_node_switch(std::optional<std::string_view> profile, const Principal* principal) {
  return current_relock("node-switch", profile, principal);
}

// --- Handoff -----------------------------------------------------------------------------

std::optional<std::string> read_handoff_mode(const Principal* principal) {
  if (auto stored = _catalog_value(principal, HANDOFF_KEY)) {
    std::string text = stored->is_null() ? std::string() : config::_lower(config::_trim(_value_text(*stored)));
    for (std::string_view v : config::VALID_HANDOFF_MODES) {
      if (v == text) return text;
    }
    return std::nullopt;
  }
  return read_word(config::state_paths().HANDOFF_MODE_FILE, config::VALID_HANDOFF_MODES);
}

void write_handoff_mode(std::string_view mode, const Principal* principal) {
  if (principal != nullptr && _write_catalog(HANDOFF_KEY, nlohmann::json(std::string(mode)), principal, std::nullopt)) {
    return;
  }
  _refuse_unverified_legacy_write();
  _atomic_write(config::state_paths().HANDOFF_MODE_FILE, mode);
}

std::string current_handoff_mode(const Principal* principal) {
  std::optional<std::string> mode = read_handoff_mode(principal);
  if (mode && !mode->empty()) return *mode;
  return config::turn_features().DEFAULT_HANDOFF_MODE;
}

}  // namespace vardeko::state
