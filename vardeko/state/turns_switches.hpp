#pragma once
// On/off switches: a person's intake, done and stream-qim switches (the
// settings store when it serves the person, else small files in the
// principal's folder), and the notice switches of a bot and its users
// (decision line parts, restart echo, transcript and context warnings).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

// --- Intake, done and stream-qim ---------------------------------------------------

inline constexpr std::string_view INTAKE_KEY = "intake";
inline constexpr std::string_view DONE_KEY = "done";
inline constexpr std::string_view STREAM_QIM_KEY = "stream.qim";
inline constexpr std::string_view INTAKE_FILE_NAME = "intake";
inline constexpr std::string_view DONE_FILE_NAME = "qim-done";
inline constexpr std::string_view STREAM_QIM_FILE_NAME = "stream-qim";

// `name` in the principal's folder (the state folder for none); creates nothing.
std::filesystem::path _flag_file(std::string_view name, const Principal* principal = nullptr);

// "on", "off" or "auto" (the default).
std::string read_intake_mode(const Principal* principal = nullptr);
// Saves `mode` unchanged; callers pass "on", "off" or "auto".
void write_intake_mode(std::string_view mode, const Principal* principal = nullptr);
// "on" or "off" (the default).
std::string read_done_mode(const Principal* principal = nullptr);
// The store gets true exactly for "on"; the file gets `mode` unchanged.
void write_done_mode(std::string_view mode, const Principal* principal = nullptr);
// "on" or "off" (the default).
std::string read_stream_qim(const Principal* principal = nullptr);
// Exactly "on" saves "on"; anything else saves "off".
void write_stream_qim(std::string_view mode, const Principal* principal = nullptr);
bool stream_qim_on(const Principal* principal = nullptr);

// --- Notice switches ---------------------------------------------------------------
// Every read gives "on", "off" or none (nothing usable saved). Every write
// takes exactly "on" or "off" and throws ValueError "<switch prefix>'<mode>'"
// for anything else before anything is read or written.

// "on" or "off" when the file's trimmed, lower-cased text is one of them;
// none for anything else and for a missing or unreadable file.
std::optional<std::string> _read_on_off(const std::filesystem::path& path);

// The decision line's effort and model parts, per bot profile (off unless
// switched on). The older "qim-show-*" file counts while the newer one holds
// nothing usable; writes go to the newer file only and never to the store.
std::filesystem::path decision_show_effort_file(std::string_view profile);
std::filesystem::path _legacy_show_effort_file(std::string_view profile);
std::optional<std::string> read_decision_show_effort(std::string_view profile);
void write_decision_show_effort(std::string_view profile, std::string_view mode);
bool decision_show_effort_enabled(std::string_view profile);

std::filesystem::path decision_show_model_file(std::string_view profile);
std::filesystem::path _legacy_show_model_file(std::string_view profile);
std::optional<std::string> read_decision_show_model(std::string_view profile);
void write_decision_show_model(std::string_view profile, std::string_view mode);
bool decision_show_model_enabled(std::string_view profile);

// The same, under their older names.
inline std::filesystem::path qim_show_effort_file(std::string_view profile) {
  return decision_show_effort_file(profile);
}
inline std::optional<std::string> read_qim_show_effort(std::string_view profile) {
  return read_decision_show_effort(profile);
}
inline void write_qim_show_effort(std::string_view profile, std::string_view mode) {
  write_decision_show_effort(profile, mode);
}
inline bool qim_show_effort_enabled(std::string_view profile) { return decision_show_effort_enabled(profile); }
inline std::filesystem::path qim_show_model_file(std::string_view profile) { return decision_show_model_file(profile); }
inline std::optional<std::string> read_qim_show_model(std::string_view profile) {
  return read_decision_show_model(profile);
}
inline void write_qim_show_model(std::string_view profile, std::string_view mode) {
  write_decision_show_model(profile, mode);
}
inline bool qim_show_model_enabled(std::string_view profile) { return decision_show_model_enabled(profile); }

// Restart echo, a bot control (on unless switched off). With the bot's store
// in force the store decides; a write goes to the store as soon as the
// bot's settings service is ready. Writers change the bot's value: callers
// must have checked that whoever asks may (local administrator, bot owner).
std::filesystem::path restart_echo_file(std::string_view profile);
std::optional<std::string> read_restart_echo(std::string_view profile);
void write_restart_echo(std::string_view profile, std::string_view mode);
bool restart_echo_enabled(std::string_view profile);

// The transcript size warning (on unless switched off): the person's choice
// in the store (or the bot default of `profile` without a principal), else
// the installation-wide file. The profile used is `profile` when not empty,
// else the principal's. A file write changes the switch for everybody the
// store does not decide for.
std::optional<std::string> read_transcript_warn(const Principal* principal = nullptr,
                                                std::optional<std::string_view> profile = std::nullopt);
void write_transcript_warn(std::string_view mode, const Principal* principal = nullptr,
                           std::optional<std::string_view> profile = std::nullopt);
bool transcript_warn_enabled(const Principal* principal = nullptr,
                             std::optional<std::string_view> profile = std::nullopt);

// The context window warnings (on unless switched off): on Telegram the
// store (the person's choice, or the profile's bot default without a
// principal), else "context-warn" in the profile folder of the channel,
// then the installation-wide file (read only). ValueError "Invalid channel
// or profile namespace" for an invalid channel or non-Telegram profile.
std::filesystem::path context_warn_file(std::string_view profile, std::string_view channel = "telegram");
std::optional<std::string> read_context_warn(std::string_view profile, std::string_view channel = "telegram",
                                             const Principal* principal = nullptr);
void write_context_warn(std::string_view profile, std::string_view mode, std::string_view channel = "telegram",
                        const Principal* principal = nullptr);
bool context_warn_enabled(std::string_view profile, std::string_view channel = "telegram",
                          const Principal* principal = nullptr);

}  // namespace vardeko::state
