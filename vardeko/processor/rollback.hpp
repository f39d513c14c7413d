#pragma once
// The guards of a harness switch and of the model and provider dials: the
// refusal of a model or effort the bot's owner requires otherwise, the
// snapshot that undoes a switch that fails half-way, and the "Harness" card
// that tells the user nothing was changed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/processor/records.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::processor {

// The whole file as UTF-8 text; none when it does not exist. DecodeError for
// bytes that are not UTF-8; other read failures (OSError) reach the caller.
std::optional<std::string> _optional_text(const std::filesystem::path& path);

// Writes `text` back with the state store's atomic write, or removes the
// file when `text` is none (a removal that fails is ignored).
void _restore_text(const std::filesystem::path& path, const std::optional<std::string>& text);

// The lines "The owner requires `<value>`." for the asked model and effort
// (model first) that the owner's required settings forbid; none when nothing
// is refused, when the bot settings store does not serve the principal or
// the bot has no settings. An asked value the store would not accept draws
// no refusal (the write rejects it). SettingsError of the resolution reaches
// the caller.
std::optional<std::string> _required_dial_refusal(const state::Principal* principal, std::string_view harness,
                                                  std::optional<std::string_view> model,
                                                  std::optional<std::string_view> effort);

// The "Harness" card naming the harness the user is on now, with `reason`
// and "Nothing was changed." as its footer.
std::string _harness_kept_reply(const state::Principal* principal, std::string_view reason);

// A user's harness dials for one harness, recorded just before a switch
// writes them, so that a switch that fails can put them back: the harness
// file and the harness's model, effort, pinned-model and pinned-effort
// files, and, where the bot settings store serves the user, the user's own
// values of the dial keys ("harness" and the harness's model, effort and
// provider) in the bot's settings.
//
// The settings are read and put back under the settings store's lock, and
// only the recorded keys of this user change: a restore never writes the
// settings file as a whole over what another writer saved meanwhile. A
// settings file that the failed switch itself created is removed again
// when, with this user's dial keys taken out, it holds nothing else.
class HarnessDialRollback {
 public:
  // The user's own value of a dial key; none when the key was not set.
  struct RecordedSettings {
    std::string profile{};
    std::string user_id{};
    // The settings file existed and could be read.
    bool file_existed = false;
    // The settings file existed but could not be read: nothing is put back.
    bool unreadable = false;
    // The user had a personal layer.
    bool user_existed = false;
    std::vector<std::pair<std::string, Json>> values{};
  };

  HarnessDialRollback(const state::Principal* principal, std::string_view harness);

  // Puts the recorded settings back first, then each dial file in order
  // (harness file first, pinned effort file last). A failed write stops the
  // restore there and reaches the caller.
  void restore() const;

  const std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>& paths() const { return _paths; }
  const std::optional<RecordedSettings>& settings() const { return _settings; }

 private:
  void restore_settings() const;

  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> _paths;
  std::optional<RecordedSettings> _settings;
};

}  // namespace vardeko::processor
