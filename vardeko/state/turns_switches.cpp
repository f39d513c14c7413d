#include "vardeko/state/turns_switches.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/turns_ack.hpp"
#include "vardeko/state/turns_bridge.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {

// The file's text trimmed when it is one of `valid` (case kept), else none.
std::optional<std::string> read_exact(const fs::path& path, std::initializer_list<std::string_view> valid) {
  std::optional<std::string> text = platform::files::read_text_or_none(path);
  if (!text) return std::nullopt;
  std::string word = config::_trim(*text);
  for (std::string_view v : valid) {
    if (v == word) return word;
  }
  return std::nullopt;
}

}  // namespace

// --- Intake, done and stream-qim ---------------------------------------------------

fs::path _flag_file(std::string_view name, const Principal* principal) {
  return _principal_dir(principal) / std::string(name);
}

std::string read_intake_mode(const Principal* principal) {
  if (auto stored = _store_read(principal, INTAKE_KEY)) {
    if (stored->is_string()) {
      const auto& text = stored->get_ref<const std::string&>();
      if (text == "on" || text == "off" || text == "auto") return text;
    }
  }
  return read_exact(_flag_file(INTAKE_FILE_NAME, principal), {"on", "off", "auto"}).value_or("auto");
}

void write_intake_mode(std::string_view mode, const Principal* principal) {
  if (_store_write(principal, INTAKE_KEY, nlohmann::json(std::string(mode)))) return;
  _atomic_write(_flag_file(INTAKE_FILE_NAME, principal), mode);
}

std::string read_done_mode(const Principal* principal) {
  if (auto stored = _store_read(principal, DONE_KEY)) {
    if (*stored == true || *stored == "on") return "on";
    if (*stored == false || *stored == "off") return "off";
  }
  return read_exact(_flag_file(DONE_FILE_NAME, principal), {"on", "off"}).value_or("off");
}

void write_done_mode(std::string_view mode, const Principal* principal) {
  if (_store_write(principal, DONE_KEY, nlohmann::json(mode == "on"))) return;
  _atomic_write(_flag_file(DONE_FILE_NAME, principal), mode);
}

std::string read_stream_qim(const Principal* principal) {
  if (auto stored = _store_read(principal, STREAM_QIM_KEY)) return _on_off_value(*stored).value_or("off");
  return read_exact(_flag_file(STREAM_QIM_FILE_NAME, principal), {"on", "off"}).value_or("off");
}

void write_stream_qim(std::string_view mode, const Principal* principal) {
  bool on = mode == "on";
  if (_store_write(principal, STREAM_QIM_KEY, nlohmann::json(on))) return;
  _atomic_write(_flag_file(STREAM_QIM_FILE_NAME, principal), on ? "on" : "off");
}

bool stream_qim_on(const Principal* principal) { return read_stream_qim(principal) == "on"; }

// --- Notice switches ---------------------------------------------------------------

namespace {

constexpr std::string_view RESTART_ECHO_KEY = "daemon.restart-echo";
constexpr std::string_view TRANSCRIPT_WARN_KEY = "transcript.warn";
constexpr std::string_view CONTEXT_WARN_KEY = "context.warn";
constexpr std::string_view CONTEXT_WARN_NAME = "context-warn";

void check_mode(std::string_view prefix, std::string_view mode) {
  if (mode != "on" && mode != "off") throw ValueError(std::string(prefix) + _quoted_text(mode));
}

// The newer file's word, else the older file's.
std::optional<std::string> read_with_legacy(const fs::path& newer, const fs::path& older) {
  if (auto word = _read_on_off(newer)) return word;
  return _read_on_off(older);
}

std::optional<std::string> transcript_profile(const Principal* principal, std::optional<std::string_view> profile) {
  if (profile && !profile->empty()) return std::string(*profile);
  if (principal != nullptr) return principal->profile;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> _read_on_off(const fs::path& path) {
  std::optional<std::string> text = platform::files::read_text_or_none(path);
  if (!text) return std::nullopt;
  std::string word = config::_lower(config::_trim(*text));
  if (word == "on" || word == "off") return word;
  return std::nullopt;
}

fs::path decision_show_effort_file(std::string_view profile) { return profile_dir(profile) / "decision-show-effort"; }
fs::path _legacy_show_effort_file(std::string_view profile) { return profile_dir(profile) / "qim-show-effort"; }
fs::path decision_show_model_file(std::string_view profile) { return profile_dir(profile) / "decision-show-model"; }
fs::path _legacy_show_model_file(std::string_view profile) { return profile_dir(profile) / "qim-show-model"; }

std::optional<std::string> read_decision_show_effort(std::string_view profile) {
  return read_with_legacy(decision_show_effort_file(profile), _legacy_show_effort_file(profile));
}

void write_decision_show_effort(std::string_view profile, std::string_view mode) {
  check_mode("invalid decision show effort ", mode);
  _atomic_write(decision_show_effort_file(profile), mode);
}

bool decision_show_effort_enabled(std::string_view profile) { return read_decision_show_effort(profile) == "on"; }

std::optional<std::string> read_decision_show_model(std::string_view profile) {
  return read_with_legacy(decision_show_model_file(profile), _legacy_show_model_file(profile));
}

void write_decision_show_model(std::string_view profile, std::string_view mode) {
  check_mode("invalid decision show model ", mode);
  _atomic_write(decision_show_model_file(profile), mode);
}

bool decision_show_model_enabled(std::string_view profile) { return read_decision_show_model(profile) == "on"; }

fs::path restart_echo_file(std::string_view profile) { return profile_dir(profile) / "restart-echo"; }

std::optional<std::string> read_restart_echo(std::string_view profile) {
  if (bot_settings::active(profile)) {
    if (auto stored = _catalog_value(nullptr, RESTART_ECHO_KEY, profile)) {
      if (*stored == true) return "on";
      if (*stored == false) return "off";
    }
  }
  return _read_on_off(restart_echo_file(profile));
}

void write_restart_echo(std::string_view profile, std::string_view mode) {
  check_mode("invalid restart echo ", mode);
  if (bot_settings::active(profile) || bot_settings::service_ready(profile)) {
    nlohmann::ordered_json change = nlohmann::ordered_json::object();
    change["scope"] = "bot";
    change["key"] = std::string(RESTART_ECHO_KEY);
    change["op"] = "set";
    change["value"] = mode == "on";
    bot_settings::_mutate(profile, bot_settings::Actor{"local-admin"}, nlohmann::ordered_json::array({change}));
    return;
  }
  _refuse_unverified_legacy_write();
  _atomic_write(restart_echo_file(profile), mode);
}

bool restart_echo_enabled(std::string_view profile) { return read_restart_echo(profile) != "off"; }

std::optional<std::string> read_transcript_warn(const Principal* principal, std::optional<std::string_view> profile) {
  std::optional<std::string> used = transcript_profile(principal, profile);
  if (auto stored = _catalog_value(principal, TRANSCRIPT_WARN_KEY, used)) return _on_off_value(*stored);
  return _read_on_off(config::state_paths().TRANSCRIPT_WARN_FILE);
}

void write_transcript_warn(std::string_view mode, const Principal* principal, std::optional<std::string_view> profile) {
  check_mode("invalid transcript warn ", mode);
  std::optional<std::string> used = transcript_profile(principal, profile);
  if (_write_catalog(TRANSCRIPT_WARN_KEY, nlohmann::json(mode == "on"), principal, used)) return;
  _refuse_unverified_legacy_write();
  _atomic_write(config::state_paths().TRANSCRIPT_WARN_FILE, mode);
}

bool transcript_warn_enabled(const Principal* principal, std::optional<std::string_view> profile) {
  return read_transcript_warn(principal, profile) != "off";
}

fs::path context_warn_file(std::string_view profile, std::string_view channel) {
  return profile_dir(profile, channel) / std::string(CONTEXT_WARN_NAME);
}

std::optional<std::string> read_context_warn(std::string_view profile, std::string_view channel,
                                             const Principal* principal) {
  if (channel == "telegram") {
    if (auto stored = _catalog_value(principal, CONTEXT_WARN_KEY, profile)) return _on_off_value(*stored);
  }
  if (auto word = _read_on_off(context_warn_file(profile, channel))) return word;
  return _read_on_off(config::state_paths().CONTEXT_WARN_FILE);
}

void write_context_warn(std::string_view profile, std::string_view mode, std::string_view channel,
                        const Principal* principal) {
  check_mode("invalid context warn ", mode);
  if (channel == "telegram" &&
      _write_catalog(CONTEXT_WARN_KEY, nlohmann::json(mode == "on"), principal, profile)) {
    return;
  }
  // An invalid namespace is refused before the guard looks at the daemon.
  fs::path path = context_warn_file(profile, channel);
  _refuse_unverified_legacy_write();
  _atomic_write(path, mode);
}

bool context_warn_enabled(std::string_view profile, std::string_view channel, const Principal* principal) {
  return read_context_warn(profile, channel, principal) != "off";
}

}  // namespace vardeko::state
