#include "vardeko/bot_settings/legacy.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/values.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/config/providers.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::bot_settings {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view MALFORMED = "malformed";
constexpr std::string_view STREAM_VOCABULARY_MARKER = "stream-vocab";
// The marker's value for a stream file written in today's vocabulary.
constexpr std::string_view CURRENT_STREAM_VOCABULARY = "2";

// The file named for `harness` in one of the per-harness file tables.
template <typename Table>
std::optional<std::string> file_for(const Table& table, std::string_view harness) {
  for (const auto& [name, file] : table) {
    if (name == harness) return std::string(file);
  }
  return std::nullopt;
}

template <typename List>
bool listed(const List& list, std::string_view item) {
  return std::any_of(std::begin(list), std::end(list), [&](const auto& entry) { return entry == item; });
}

// Collects what one folder's files give, every file through one rule.
class Findings {
 public:
  explicit Findings(fs::path folder) : folder_(std::move(folder)) {}

  // Reads `file` and records under `key` what `rule` makes of its text
  // (none: the text is not accepted). An absent file leaves no trace.
  void take(std::string_view file, std::string_view key,
            const std::function<std::optional<ordered_json>(const std::string&)>& rule) {
    auto [text, present] = _read_choice(folder_ / file);
    if (!present) return;
    std::optional<ordered_json> value;
    if (text) value = rule(*text);
    record(key, value);
  }

  // Reads a provider file: a clearing word in it means "no provider" and
  // is passed over without a choice or an issue.
  void take_provider(std::string_view file, std::string_view key) {
    auto [text, present] = _read_choice(folder_ / file);
    if (!present) return;
    if (text && config::is_provider_clear(*text)) return;
    std::optional<ordered_json> value;
    if (text) {
      if (auto provider = config::normalize_provider(*text)) value = *provider;
    }
    record(key, value);
  }

  const fs::path& folder() const { return folder_; }
  LegacyFindings done() { return {std::move(choices_), std::move(issues_)}; }

 private:
  void record(std::string_view key, const std::optional<ordered_json>& value) {
    if (!value) {
      ordered_json issue = ordered_json::object();
      issue["key"] = key;
      issue["issue"] = MALFORMED;
      issues_.push_back(std::move(issue));
      return;
    }
    choices_[std::string(key)] = *value;
  }

  fs::path folder_;
  ordered_json choices_ = ordered_json::object();
  ordered_json issues_ = ordered_json::array();
};

std::optional<ordered_json> exact_harness(const std::string& text) {
  if (listed(config::VALID_HARNESSES(), text)) return text;
  return std::nullopt;
}

std::function<std::optional<ordered_json>(const std::string&)> catalog_rule(std::string key) {
  return [key = std::move(key)](const std::string& text) { return _legacy_catalog_value(key, text); };
}

std::function<std::optional<ordered_json>(const std::string&)> word_rule(std::initializer_list<std::string_view> words,
                                                                        bool lower_first) {
  std::vector<std::string> accepted(words.begin(), words.end());
  return [accepted, lower_first](const std::string& text) -> std::optional<ordered_json> {
    std::string word = lower_first ? platform::unicode::lower(text) : text;
    if (listed(accepted, word)) return word;
    return std::nullopt;
  };
}

std::function<std::optional<ordered_json>(const std::string&)> seconds_rule(bool (*valid)(long long)) {
  return [valid](const std::string& text) -> std::optional<ordered_json> {
    auto number = _whole_number(text);
    if (number && valid(*number)) return *number;
    return std::nullopt;
  };
}

// The stream file of a folder; the value comes from _stream_pure, which reads
// the file (and its marker) itself.
void take_stream(Findings& found) {
  found.take("stream", "stream", [&](const std::string&) -> std::optional<ordered_json> {
    if (auto mode = _stream_pure(found.folder())) return *mode;
    return std::nullopt;
  });
}

std::string harness_key(const std::string& harness, std::string_view suffix) { return harness + std::string(suffix); }

}  // namespace

std::optional<std::string> _read_text(const fs::path& path) {
  auto data = platform::files::read_text_or_none(path);
  if (!data) return std::nullopt;
  std::string text = _strip(*data);
  if (text.empty()) return std::nullopt;
  return text;
}

std::pair<std::optional<std::string>, bool> _read_choice(const fs::path& path) {
  std::optional<std::string> data;
  try {
    data = platform::files::read_file_if_exists(path);
  } catch (const platform::files::FileError&) {
    return {std::nullopt, true};
  }
  if (!data) return {std::nullopt, false};
  if (!platform::utf8::is_valid(*data)) return {std::nullopt, true};
  std::string text = _strip(*data);
  if (text.empty()) return {std::nullopt, false};
  return {std::move(text), true};
}

std::optional<std::string> _stream_pure(const fs::path& directory, std::string_view name) {
  auto raw = _read_text(directory / name);
  if (!raw) return std::nullopt;
  auto marker = _read_text(directory / STREAM_VOCABULARY_MARKER);
  std::string value = platform::unicode::lower(*raw);
  if (marker != CURRENT_STREAM_VOCABULARY) {
    if (auto current = file_for(STREAM_V1(), value)) value = *current;
  }
  return config::normalize_stream_mode(value);
}

std::optional<ordered_json> _legacy_catalog_value(std::string_view key, std::string_view raw) {
  try {
    return _normalize(key, ordered_json(std::string(raw)), "personal");
  } catch (const SettingsError&) {
    return std::nullopt;
  }
}

LegacyFindings _legacy_user(std::string_view profile, std::string_view user_id) {
  Findings found(_user_dir(profile, user_id));
  std::error_code ec;
  if (!fs::is_directory(found.folder(), ec)) return found.done();

  found.take("harness", "harness", exact_harness);
  for (const std::string& harness : config::VALID_HARNESSES()) {
    if (auto file = file_for(HARNESS_EFFORT_FILE(), harness)) {
      found.take(*file, harness_key(harness, ".effort"), catalog_rule(harness_key(harness, ".effort")));
    }
    if (auto file = file_for(HARNESS_MODEL_FILE(), harness)) {
      found.take(*file, harness_key(harness, ".model"), catalog_rule(harness_key(harness, ".model")));
    }
    if (auto file = file_for(PROVIDER_FILE(), harness)) found.take_provider(*file, harness_key(harness, ".provider"));
  }
  take_stream(found);
  found.take("stream-qim", "stream.qim", [](const std::string& text) -> std::optional<ordered_json> {
    if (auto on = _on_off(text)) return *on;
    return std::nullopt;
  });
  found.take("intake", "intake", word_rule({"on", "off", "auto"}, /*lower_first=*/true));
  found.take("qim-done", "done", [](const std::string& text) -> std::optional<ordered_json> {
    std::string word = platform::unicode::lower(text);
    if (word == "on") return true;
    if (word == "off") return false;
    return std::nullopt;
  });
  found.take("ack", "ack.mode", word_rule({"on", "off"}, /*lower_first=*/true));
  found.take("idle-timeout", "timeout.idle-seconds", seconds_rule(config::valid_idle_timeout));
  found.take("max-timeout", "timeout.max-seconds", seconds_rule(config::valid_max_timeout));
  return found.done();
}

LegacyFindings _legacy_root_owner(std::string_view /*owner_id*/) {
  Findings found(config::STATE_DIR());
  found.take("harness", "harness", exact_harness);
  // Unlike a person's folder, the root's effort files all come before its model files.
  for (const std::string& harness : config::VALID_HARNESSES()) {
    if (auto file = file_for(HARNESS_EFFORT_FILE(), harness)) {
      found.take(*file, harness_key(harness, ".effort"), catalog_rule(harness_key(harness, ".effort")));
    }
  }
  for (const std::string& harness : config::VALID_HARNESSES()) {
    if (auto file = file_for(HARNESS_MODEL_FILE(), harness)) {
      found.take(*file, harness_key(harness, ".model"), catalog_rule(harness_key(harness, ".model")));
    }
  }
  take_stream(found);
  // The root file is compared as stored: "ON" there is not accepted.
  found.take("ack", "ack.mode", word_rule({"on", "off"}, /*lower_first=*/false));
  return found.done();
}

// --- Installation-wide values of the older layout -------------------------------

namespace {

constexpr std::string_view INSTALLATION = "installation";
constexpr std::string_view PRODUCT = "product";
constexpr std::string_view VOICE_FILE = "voice.json";
constexpr std::string_view CONTEXT_WARN = "context-warn";

// The relock event each relock control stands for.
std::optional<std::string_view> relock_event(std::string_view key) {
  if (key == "lock.relock-new") return "new";
  if (key == "lock.relock-restart") return "restart";
  if (key == "lock.relock-node") return "node-switch";
  if (key == "lock.relock-thread") return "thread-switch";
  return std::nullopt;
}

template <typename Table>
const auto* table_entry(const Table& table, std::string_view event) {
  for (const auto& entry : table) {
    if (entry.first == event) return &entry.second;
  }
  return static_cast<decltype(&table.front().second)>(nullptr);
}

using Answer = std::optional<std::pair<ordered_json, std::string>>;

template <typename T>
Answer installation_answer(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return std::pair<ordered_json, std::string>{ordered_json(*value), std::string(INSTALLATION)};
}

// A relock control always has an answer: its file, else the configured default.
Answer relock_answer(std::string_view event) {
  const auto& features = config::turn_features();
  if (const auto* file = table_entry(features.RELOCK_FILES, event)) {
    if (auto flag = _file_on_off(*file)) return installation_answer(flag);
  }
  const auto* configured = table_entry(features.RELOCK_DEFAULTS, event);
  bool on = configured != nullptr && *configured == "on";
  return std::pair<ordered_json, std::string>{ordered_json(on), std::string(PRODUCT)};
}

Answer ack_model_answer(const fs::path& file) {
  auto text = _read_text(file);
  auto model = config::normalize_ack_model(text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!model || model->empty()) return std::nullopt;
  return installation_answer(model);
}

Answer context_warn_answer(std::optional<std::string_view> profile) {
  std::optional<bool> flag;
  if (profile && !profile->empty()) flag = _file_on_off(state::profile_dir(*profile) / CONTEXT_WARN);
  if (!flag) flag = _file_on_off(config::state_paths().CONTEXT_WARN_FILE);
  return installation_answer(flag);
}

}  // namespace

std::optional<std::pair<nlohmann::ordered_json, std::string>> _legacy_fallback(std::optional<std::string_view> profile,
                                                                               std::string_view key) {
  const auto& paths = config::state_paths();
  if (auto event = relock_event(key)) return relock_answer(*event);
  if (key == "voice.keep") return installation_answer(_voice_flag("keep_audio"));
  if (key == "voice.echo") return installation_answer(_voice_flag("echo"));
  if (key == "name") return installation_answer(_legacy_assistant_name());
  if (key == "handoff") {
    auto text = _read_text(paths.HANDOFF_MODE_FILE);
    if (!text) return std::nullopt;
    std::string word = platform::unicode::lower(*text);
    if (!listed(config::VALID_HANDOFF_MODES, word)) return std::nullopt;
    return installation_answer(std::optional<std::string>(word));
  }
  if (key == "ack.model") return ack_model_answer(paths.ACK_MODEL_FILE);
  if (key == "ack.judge") return ack_model_answer(paths.ACK_JUDGE_FILE);
  if (key == "context.warn") return context_warn_answer(profile);
  if (key == "transcript.warn") return installation_answer(_file_on_off(paths.TRANSCRIPT_WARN_FILE));
  return std::nullopt;
}

std::optional<long long> _install_wide_timeout(std::string_view key) {
  const auto& paths = config::state_paths();
  const fs::path* file = nullptr;
  bool (*in_range)(long long) = nullptr;
  if (key == "timeout.idle-seconds") {
    file = &paths.IDLE_TIMEOUT_FILE;
    in_range = config::valid_idle_timeout;
  } else if (key == "timeout.max-seconds") {
    file = &paths.MAX_TIMEOUT_FILE;
    in_range = config::valid_max_timeout;
  } else {
    return std::nullopt;
  }
  auto text = _read_text(*file);
  auto seconds = config::parse_duration_seconds(text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!seconds || !in_range(*seconds)) return std::nullopt;
  return seconds;
}

std::optional<std::string> _install_wide_harness(std::string_view key) {
  if (key != "harness") return std::nullopt;
  auto text = _read_text(config::state_paths().HARNESS_FILE);
  if (!text) return std::nullopt;
  std::string name = platform::unicode::lower(*text);
  if (!listed(config::VALID_HARNESSES(), name)) return std::nullopt;
  return name;
}

std::optional<bool> _file_on_off(const std::filesystem::path& path) {
  auto text = _read_text(path);
  if (!text) return std::nullopt;
  std::string word = platform::unicode::lower(*text);
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

std::optional<bool> _voice_flag(std::string_view field) {
  std::string text;
  try {
    text = platform::files::read_text(config::STATE_DIR() / VOICE_FILE);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  ordered_json data = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!data.is_object()) return std::nullopt;
  auto found = data.find(field);
  if (found == data.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<std::string> _legacy_assistant_name() {
  std::string text;
  try {
    text = platform::files::read_text(config::state_paths().ASSISTANT_NAME_FILE);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (_strip(text).empty()) return std::nullopt;
  return config::sanitize_assistant_name(text);
}

}  // namespace vardeko::bot_settings
