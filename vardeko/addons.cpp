#include "vardeko/addons.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::addons {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

Json _default_document() {
  Json data = Json::object();
  data["schema"] = 1;
  data["personas"] = Json::object();
  data["skills"] = Json::object();
  data["bots"] = Json::object();
  return data;
}

[[noreturn]] void _unreadable(int error) {
  throw AddonsError("could not read addons.json: " + std::string(std::strerror(error)));
}

bool _schema_is_one(const Json& data) {
  auto it = data.find("schema");
  if (it == data.end()) return true;
  return it->is_number() && it->get<double>() == 1.0;
}

}  // namespace

fs::path _addons_path() { return config::STATE_DIR() / std::string(ADDONS_BASENAME); }

std::mutex& LOCK() {
  static std::mutex lock;
  return lock;
}

Json _load_from_disk(const LoadOptions& options) {
  fs::path path = _addons_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A dangling link counts as no file at all.
    if (errno == ENOENT) {
      if (options.missing_ok) return _default_document();
      throw AddonsError("addons.json is missing");
    }
    _unreadable(errno);
  }
  std::string text;
  try {
    text = platform::files::read_file(path);
  } catch (const platform::files::FileError& error) {
    _unreadable(error.error_number());
  }
  Json data;
  try {
    data = platform::json::loads(text);
  } catch (const platform::json::JsonReadError&) {
    std::throw_with_nested(AddonsError("addons.json is not valid JSON"));
  }
  if (!data.is_object()) throw AddonsError("addons.json is not valid JSON");
  return data;
}

void _write_registry(const Json& data) {
  std::string text = platform::json::dumps(data, {.indent = 2, .ensure_ascii = false, .trailing_newline = true});
  fs::path path = _addons_path();
  state::_atomic_write(path, text);
  ::chmod(path.c_str(), 0600);  // best effort: the new file is in place either way
}

std::string _bot_key(std::string_view profile_slug, std::string_view channel) {
  if (channel == "telegram") return std::string(profile_slug);
  config::validate_namespace(channel);
  config::validate_namespace(profile_slug);
  return std::string(channel) + ":" + std::string(profile_slug);
}

void drop_bot_mapping(std::string_view slug, const DropOptions& options) {
  std::error_code ec;
  if (!fs::exists(_addons_path(), ec)) return;
  std::string key = _bot_key(slug, options.channel);
  std::lock_guard guard(LOCK());
  Json data = _load_from_disk({.missing_ok = true});
  if (!_schema_is_one(data)) return;
  auto bots = data.find("bots");
  if (bots == data.end() || !bots->is_object() || !bots->contains(key)) return;
  bots->erase(key);
  _write_registry(data);
}

}  // namespace vardeko::addons

namespace vardeko::addons {

std::string display_name_for_bot(std::string_view profile, const BotOptions&) {
  return config::_read_assistant_name(profile);
}

std::string compose_ack_system(std::string_view profile, const BotOptions& options) {
  return config::_build_ack_system_prompt(display_name_for_bot(profile, options));
}

}  // namespace vardeko::addons

namespace vardeko::addons {

void ensure_seeded() {
  std::lock_guard held(LOCK());
  (void)_load_from_disk({.missing_ok = true});
}

}  // namespace vardeko::addons

// --- sticky skills of a lane ----------------------------------------------------

namespace vardeko::addons {
namespace {

constexpr std::string_view STICKY_BASENAME = "invoked-skills.json";

// A missing, unreadable or damaged file, or one whose top level is not an
// object, counts as an empty object that the next write replaces.
nlohmann::ordered_json load_sticky(const std::filesystem::path& path) {
  auto text = platform::files::read_text_or_none(path);
  if (!text) return nlohmann::ordered_json::object();
  try {
    auto data = platform::json::loads(*text);
    if (data.is_object()) return data;
  } catch (const std::exception&) {
  }
  return nlohmann::ordered_json::object();
}

void clear_lane(std::string_view map_name, const state::Principal& principal, std::string_view node,
                std::string_view thread) {
  auto path = _sticky_path(principal);
  auto data = load_sticky(path);
  const std::string name(map_name);
  if (!data.contains(name) || !data[name].is_object()) data[name] = nlohmann::ordered_json::object();
  data[name].erase(_lane_key(node, thread));
  std::string text = platform::json::dumps(data, {.indent = 2, .ensure_ascii = true, .trailing_newline = true});
  platform::files::atomic_write(path, text, {.mode = 0600});
  // The mode of an earlier file is kept by the rename of a fresh file only
  // when it is new; set it in every case.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

std::filesystem::path _sticky_path(const state::Principal& principal) {
  return state::_principal_dir(&principal) / STICKY_BASENAME;
}

std::string _lane_key(std::string_view node, std::optional<std::string_view> thread) {
  std::string key = std::string(node) + ":";
  if (thread) key += *thread;
  return key;
}

void sticky_clear(const state::Principal& principal, std::string_view node, std::string_view thread) {
  clear_lane("lanes", principal, node, thread);
}

void tarnix_sticky_clear(const state::Principal& principal, std::string_view node, std::string_view thread) {
  clear_lane("tarnix_lanes", principal, node, thread);
}

}  // namespace vardeko::addons
