#pragma once
// Pieces of the settings contract's operations that the change operation and
// its callers share: reading a request body, the confirmation tokens of
// previews, the collection of which people's resolved settings a change
// altered, and the display form of a value.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/bot_settings/catalog.hpp"
#include "vardeko/bot_settings/outside.hpp"

namespace vardeko::bot_settings {

// A value as people see it: "on" for true, "off" for false, else its text.
std::string _display(const nlohmann::ordered_json& value);

// One JSON request body from `in`: at most MAX_BODY_BYTES (invalid_request
// "That request is too large." beyond); empty or blank is an empty map;
// anything but a JSON object is invalid_request "That request is not valid.".
nlohmann::ordered_json _read_stdin(std::istream& in);

// Stores a preview's request in the profile's preview folder under a new
// random URL-safe token (24 random bytes) and returns the token. The file
// holds "expires" (now + PREVIEW_TTL_SECONDS), "actor", "body", "profile"
// and "bot_id" (not_ready when the bot is not set up).
std::string _proposal_token(std::string_view profile, const Actor& actor, const nlohmann::ordered_json& body);

// The stored preview of `token`; preview_expired "That confirmation expired.
// Review the change again." for a token holding "/", a missing, unreadable or
// malformed file, or one past its "expires".
nlohmann::ordered_json _read_token(std::string_view profile, std::string_view token);

// The guard around one settings operation on a profile: the outside facts of
// the profile in force (as _lookups_ready makes them; `changes` decides
// whether nodes are read) and an empty change collector installed for the
// thread until it ends, then both earlier values put back.
class ExperienceReady {
 public:
  ExperienceReady(std::string_view profile, const nlohmann::ordered_json& changes);
  ~ExperienceReady();
  ExperienceReady(const ExperienceReady&) = delete;
  ExperienceReady& operator=(const ExperienceReady&) = delete;

  // What the operation collected so far.
  const std::vector<ExperienceChange>& changes() const { return changes_; }

 private:
  LookupsReady lookups_;
  std::vector<ExperienceChange> changes_;
  std::vector<ExperienceChange>* previous_sink_;
};
using _experience_ready = ExperienceReady;

// For each person of the bot in the outside facts of this profile, the
// resolved values of every catalog key (catalog order) under `record`
// (nullptr: no record), keyed by user id; none when no facts of this profile
// are loaded.
std::optional<nlohmann::ordered_json> _resolved_rows(std::string_view profile, const nlohmann::ordered_json* record);

// The people whose resolved settings differ between `before` (rows of
// _resolved_rows, or nullptr) and `record`, each with the keys that changed;
// empty when `before` is none, no collector is installed or no facts are
// loaded. People without a row in `before` are left out.
std::vector<ExperienceChange> _pending_experience(const nlohmann::ordered_json* before, std::string_view profile,
                                                  const nlohmann::ordered_json& record);

// Adds `pending` to the thread's collector, when one is installed.
void _publish_experience(const std::vector<ExperienceChange>& pending);

}  // namespace vardeko::bot_settings
