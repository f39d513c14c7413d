#pragma once
// Quick acknowledgement settings (whether it runs for a person, the model
// that triages, the model that judges) and the bot-wide relock and handoff
// policies. The mode is a person's setting; the two models, the relock
// choices and the handoff mode are per-bot settings of the store, kept in
// installation-wide files while no store is in force.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

inline constexpr std::string_view ACK_MODE_KEY = "ack.mode";
inline constexpr std::string_view ACK_MODEL_KEY = "ack.model";
inline constexpr std::string_view ACK_JUDGE_KEY = "ack.judge";
inline constexpr std::string_view ACK_MODEL_NAME = "ack-model";
inline constexpr std::string_view ACK_JUDGE_NAME = "ack-judge";
inline constexpr std::string_view HANDOFF_KEY = "handoff";

// `text` between quotes as the error messages show a rejected value: single
// quotes, or double quotes when it holds a single quote and no double one;
// backslashes before the enclosing quote and backslashes, and escapes for
// control and other unprintable characters.
std::string _quoted_text(std::string_view text);

// --- Ack mode (a person's setting) -------------------------------------------------

// "on" or "off" stored for the principal; none when nothing valid is stored.
// A value from the store is given as it is.
std::optional<std::string> read_ack_mode(const Principal* principal = nullptr);
// Stores `mode` unchanged (callers pass a valid mode).
void write_ack_mode(std::string_view mode, const Principal* principal = nullptr);
// The stored mode, else the installation's.
std::string current_ack_mode(const Principal* principal = nullptr);

// --- Ack model and judge (per-bot settings) -----------------------------------------

// The stored name in provider/model form; none when nothing valid is stored.
std::optional<std::string> read_ack_model(const Principal* principal = nullptr);
std::optional<std::string> read_ack_judge(const Principal* principal = nullptr);
// Normalises and stores a name: the store when it takes it (only with a
// principal), else the principal's own file when the store never serves the
// principal, else the installation-wide file. ValueError "invalid ack model
// '<text>' (want provider/model)" for a name that is not provider/model;
// the legacy-write guard's refusal before a file write.
void write_ack_model(std::string_view model, const Principal* principal = nullptr);
void write_ack_judge(std::string_view model, const Principal* principal = nullptr);
// The stored name, else the configured default when valid, else the built-in one.
std::string current_ack_model(const Principal* principal = nullptr);
std::string current_ack_judge(const Principal* principal = nullptr);

// The normalised name in one model file; none when missing, unreadable or invalid.
std::optional<std::string> _read_ack_text(const std::filesystem::path& path);
// The principal's own model file; none for no principal and for one the
// store serves (those use the store or the installation-wide file).
std::optional<std::filesystem::path> _unserved_ack_path(const Principal* principal, std::string_view name);

// --- Relock choices (per bot) --------------------------------------------------------

// The store key of each relock event, in the order of the events.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> RELOCK_KEYS{{
    {"new", "lock.relock-new"},
    {"restart", "lock.relock-restart"},
    {"node-switch", "lock.relock-node"},
    {"thread-switch", "lock.relock-thread"},
}};

// The profile whose store decides: `profile` when not empty, else the
// principal's profile, else none (the default bot).
//
// The stored "on"/"off" of the event; none when nothing valid is stored or
// the event is unknown.
std::optional<std::string> read_relock(std::string_view event, std::optional<std::string_view> profile = std::nullopt,
                                       const Principal* principal = nullptr);
// Stores a choice as a bot-wide value: every person of the bot sees it. The
// caller must have checked that whoever asks may change the bot's settings
// (the command line's local administrator, a bot's owner in chat). An
// unknown event throws std::out_of_range and writes nothing.
void write_relock(std::string_view event, std::string_view mode, std::optional<std::string_view> profile = std::nullopt,
                  const Principal* principal = nullptr);
// The stored choice, else the event's default; std::out_of_range for an unknown event.
std::string current_relock(std::string_view event, std::optional<std::string_view> profile = std::nullopt,
                           const Principal* principal = nullptr);

std::optional<std::string> read_relock_on_node_switch(std::optional<std::string_view> profile = std::nullopt,
                                                      const Principal* principal = nullptr);
void write_relock_on_node_switch(std::string_view mode, std::optional<std::string_view> profile = std::nullopt,
                                 const Principal* principal = nullptr);
std::string current_relock_on_node_switch(std::optional<std::string_view> profile = std::nullopt,
                                          const Principal* principal = nullptr);

// --- Handoff mode --------------------------------------------------------------------

// "instant" or "ai"; none when nothing valid is stored.
std::optional<std::string> read_handoff_mode(const Principal* principal = nullptr);
// Stores `mode` unchanged (callers pass a valid mode): the store when it
// takes the principal's change, else the installation-wide file, which
// decides for everybody the store does not serve; callers writing it must
// have checked that the one asking may change the installation's setting.
void write_handoff_mode(std::string_view mode, const Principal* principal = nullptr);
std::string current_handoff_mode(const Principal* principal = nullptr);

}  // namespace vardeko::state
