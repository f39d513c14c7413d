#include "vardeko/bot_settings/activation.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/owners.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/legacy.hpp"
#include "vardeko/bot_settings/outside.hpp"
#include "vardeko/bot_settings/values.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::bot_settings {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view LEGACY_UNKNOWN = "legacy_unknown";
constexpr std::string_view RESTART_ECHO_FILE = "restart-echo";
constexpr std::string_view RESTART_ECHO_KEY = "daemon.restart-echo";
constexpr std::string_view UNREADABLE = "unreadable";
constexpr std::string_view ISSUES_OPENING = "A saved setting could not be read: ";
constexpr std::string_view ISSUES_CLOSING = ". Repair it before bot settings are activated.";
// How many unreadable settings the refusal names; its fields carry them all.
constexpr std::size_t ISSUES_SHOWN = 3;

fs::path profile_folder(std::string_view profile) { return _path(profile).parent_path(); }
fs::path users_folder(std::string_view profile) { return profile_folder(profile) / "users"; }

bool folder_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A folder of "users" that belongs to a person: named by decimal digits only
// (of any script) and a folder itself.
bool person_folder_name(const std::string& name) {
  if (name.empty() || !platform::utf8::is_valid(name)) return false;
  std::u32string code_points = platform::utf8::decode(name);
  return std::all_of(code_points.begin(), code_points.end(), platform::unicode::is_decimal_digit);
}

// The people's folder names of the profile, in ascending code-point order.
// An error while listing the folder reaches the caller.
std::vector<std::string> person_folders(std::string_view profile) {
  std::vector<std::string> names;
  fs::path users = users_folder(profile);
  if (!folder_exists(users)) return names;
  for (const auto& entry : fs::directory_iterator(users)) {
    std::string name = entry.path().filename().string();
    if (person_folder_name(name) && folder_exists(entry.path())) names.push_back(std::move(name));
  }
  // std::string compares bytes as unsigned, which is code-point order for UTF-8.
  std::sort(names.begin(), names.end());
  return names;
}

// The owner whose files in the state folder feed this bot: only the default
// profile's, and only while the owner has no folder of their own in it.
std::optional<std::string> root_owner(std::string_view profile) {
  if (profile != config::DEFAULT_PROFILE) return std::nullopt;
  std::optional<std::string> owner = _legacy_owner_id(profile);
  if (!owner || owner->empty() || folder_exists(users_folder(profile) / *owner)) return std::nullopt;
  return owner;
}

ordered_json origins_of(const ordered_json& choices) {
  ordered_json origins = ordered_json::object();
  for (const auto& [key, value] : choices.items()) origins[key] = LEGACY_UNKNOWN;
  return origins;
}

// A reader's issue with the person it belongs to put first.
ordered_json person_issue(const std::string& user_id, const ordered_json& issue) {
  ordered_json out = ordered_json::object();
  out["user"] = user_id;
  for (const auto& [key, value] : issue.items()) out[key] = value;
  return out;
}

std::string shown_text(const ordered_json& issue, std::string_view member, std::string_view fallback) {
  auto it = issue.find(member);
  if (it == issue.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::string(fallback);
  return it->get<std::string>();
}

[[noreturn]] void refuse_issues(const ordered_json& issues) {
  std::string message(ISSUES_OPENING);
  std::size_t shown = 0;
  for (const auto& issue : issues) {
    if (shown == ISSUES_SHOWN) break;
    if (shown++ > 0) message += ", ";
    message += '`';
    message += shown_text(issue, "key", "setting");
    message += "` (";
    message += shown_text(issue, "issue", "malformed");
    message += ')';
  }
  message += ISSUES_CLOSING;
  throw SettingsError("store_invalid", message, ordered_json{{"issues", issues}});
}

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file's relative name and content, or "unreadable" in place of content
// that cannot be read.
void feed_file(std::string& digest_input, const std::string& relative, const fs::path& path) {
  digest_input += relative;
  try {
    digest_input += platform::files::read_file(path);
  } catch (const platform::files::FileError&) {
    digest_input += UNREADABLE;
  }
}

// The recorded installation defaults with members sorted at every depth, on
// one line with ", " and ": ", ASCII only.
std::string defaults_text() {
  nlohmann::json defaults = nlohmann::json::object();
  if (auto observation = read_observation()) {
    auto it = observation->find("defaults");
    if (it != observation->end() && !it->is_null() && !it->empty()) defaults = *it;
  }
  return platform::json::dumps(defaults);
}

}  // namespace

std::optional<std::string> _legacy_owner_id(std::string_view profile) {
  std::optional<long long> known = _known_owner(profile);
  std::optional<std::string> known_text;
  if (known) known_text = std::to_string(*known);
  if (known && profile == config::DEFAULT_PROFILE) return known_text;
  std::vector<access::UserId> owners;
  try {
    owners = access::owner_ids(profile);
  } catch (const std::exception&) {
    return known_text;
  }
  if (!owners.empty()) return access::_id_text(owners.front());
  return known_text;
}

ordered_json _candidate(std::string_view profile) {
  const long long bot_id = _verified_bot_id(profile);
  ordered_json users = ordered_json::object();
  ordered_json origins = ordered_json::object();
  ordered_json issues = ordered_json::array();
  auto take = [&](const std::string& user_id, const LegacyFindings& findings) {
    const auto& [choices, found] = findings;
    for (const auto& issue : found) issues.push_back(person_issue(user_id, issue));
    if (choices.empty()) return;
    users[user_id] = choices;
    origins[user_id] = origins_of(choices);
  };

  for (const std::string& user_id : person_folders(profile)) take(user_id, _legacy_user(profile, user_id));
  if (auto owner = root_owner(profile)) take(*owner, _legacy_root_owner(*owner));

  ordered_json bot = ordered_json::object();
  auto [text, present] = _read_choice(profile_folder(profile) / RESTART_ECHO_FILE);
  if (present) {
    std::optional<bool> echo;
    if (text) echo = _on_off(platform::unicode::lower(*text));
    if (echo) {
      bot[std::string(RESTART_ECHO_KEY)] = *echo;
    } else {
      issues.push_back(ordered_json{{"key", RESTART_ECHO_KEY}, {"issue", "malformed"}});
    }
  }

  // Every file has been read by now, so the refusal names them all.
  if (!issues.empty()) refuse_issues(issues);

  ordered_json migration = ordered_json::object();
  migration["activated"] = true;
  migration["origins"] = std::move(origins);
  migration["at"] = now_seconds();
  ordered_json record = _blank(bot_id, migration);
  record["users"] = std::move(users);
  record["bot"] = std::move(bot);
  return record;
}

std::string _fingerprint(std::string_view profile) {
  std::string input = "bot_id:";
  try {
    input += std::to_string(_verified_bot_id(profile));
  } catch (const SettingsError&) {
    // A bot that is not set up still has a fingerprint, with an empty id.
  }
  input += "\n";
  input += defaults_text();

  const fs::path folder = profile_folder(profile);
  if (folder_exists(folder)) {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const std::string& name : FINGERPRINT_PROFILE_FILES()) files.emplace_back(name, folder / name);
    for (const std::string& user_id : person_folders(profile)) {
      for (const std::string& name : FINGERPRINT_USER_FILES()) {
        files.emplace_back("users/" + user_id + "/" + name, folder / "users" / user_id / name);
      }
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [relative, path] : files) {
      if (plain_file(path)) feed_file(input, relative, path);
    }
  }

  if (root_owner(profile)) {
    const fs::path root = config::STATE_DIR();
    for (const std::string& name : FINGERPRINT_ROOT_FILES()) {
      if (plain_file(root / name)) feed_file(input, "root/" + name, root / name);
    }
  }
  return platform::crypto::sha256_hex(input);
}

}  // namespace vardeko::bot_settings
