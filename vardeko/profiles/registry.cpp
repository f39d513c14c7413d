// The registry file profiles.json: its strict reading, its atomic writing
// inside the access transaction, the unique bot-id rule and the lookups.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::profiles {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::atomic<int>& _write_fault() {
  static std::atomic<int> error_number{0};
  return error_number;
}

[[noreturn]] void _unreadable_nested() { std::throw_with_nested(ProfileError(std::string(UNREADABLE_REGISTRY_MESSAGE))); }

// A JSON number written without fraction or exponent (true/false are not).
bool _is_integer(const Json* value) { return value != nullptr && value->is_number_integer(); }

bool _integer_equals(const Json* value, long long n) {
  if (!_is_integer(value)) return false;
  if (value->is_number_unsigned()) return n >= 0 && value->get<std::uint64_t>() == static_cast<std::uint64_t>(n);
  return value->get<long long>() == n;
}

bool _positive_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  return value.is_number_integer() && value.get<long long>() > 0;
}

const Json* _member(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The file's text; none when it does not exist.
std::optional<std::string> _registry_bytes(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = platform::files::read_file_if_exists(path);
  } catch (const platform::files::FileError&) {
    _unreadable_nested();
  }
  if (text && !platform::utf8::is_valid(*text)) {
    // A damaged file fails every lookup the same way as any unreadable one.
    try {
      throw DecodeError("profiles.json is not valid UTF-8");
    } catch (const DecodeError&) {
      _unreadable_nested();
    }
  }
  return text;
}

Json _parse(const std::string& text) {
  try {
    return platform::json::loads(text, {.object_builder = _unique_object});
  } catch (const platform::json::JsonReadError&) {
    _unreadable_nested();
  }
}

// The envelope's layout version, after its checks.
int _layout(const Json& data) {
  if (!data.is_object()) throw ProfileError(std::string(UNSUPPORTED_VERSION_MESSAGE));
  const Json* version = _member(data, "version");
  if (version != nullptr && !_integer_equals(version, 1) && !_integer_equals(version, 2)) {
    throw ProfileError(std::string(UNSUPPORTED_VERSION_MESSAGE));
  }
  const Json* schema = _member(data, "schema_version");
  if (schema != nullptr) {
    bool valid = _integer_equals(schema, 1) || _integer_equals(schema, 2);
    if (!valid || (version != nullptr && *version != *schema)) {
      throw ProfileError(std::string(UNSUPPORTED_SCHEMA_MESSAGE));
    }
    return _integer_equals(schema, 2) ? 2 : 1;
  }
  if (version != nullptr) return _integer_equals(version, 2) ? 2 : 1;
  return 1;
}

// Layout 2 holds what it stores to the types it promises.
void _check_strict(const Json& entry) {
  auto bad = [] { throw ProfileError(std::string(INVALID_METADATA_MESSAGE)); };
  if (const Json* enabled = _member(entry, "enabled"); enabled && !enabled->is_boolean()) bad();
  if (const Json* bot_id = _member(entry, "bot_id"); bot_id && !bot_id->is_null() && !_positive_integer(*bot_id)) {
    bad();
  }
  if (const Json* credential = _member(entry, "credential"); credential && !credential->is_null()) {
    const Json* context = _member(entry, "credential_context");
    if (!context || !context->is_string() || context->get_ref<const std::string&>().empty()) bad();
  }
}

Registry _read_entries(const Json& profiles, int layout) {
  Registry result;
  for (const auto& [slug, entry] : profiles.items()) {
    if (layout == 2 && entry.is_object()) _check_strict(entry);
    if (!entry.is_object()) throw ProfileError(std::string(INVALID_METADATA_MESSAGE));
    std::optional<Profile> profile = _coerce_profile(slug, entry);
    if (!profile) throw ProfileError(std::string(INVALID_PROFILE_SLUG_MESSAGE));
    result.emplace_back(slug, std::move(*profile));
  }
  return result;
}

bool _has(const Registry& profiles, std::string_view slug) {
  return std::any_of(profiles.begin(), profiles.end(), [&](const auto& member) { return member.first == slug; });
}

// The state folder, made owner-only when this write creates it.
void _ensure_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) throw OSError("cannot create folder " + folder.parent_path().string() + ": " + ec.message(), ec.value());
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) throw OSError("cannot create folder " + folder.string() + ": " + std::strerror(errno), errno);
    return;
  }
  ::chmod(folder.c_str(), 0700);  // the umask may have taken bits away; never add any to an older folder
}

std::vector<Profile> _sorted_profiles(const Registry& registry) {
  std::vector<Profile> profiles;
  profiles.reserve(registry.size());
  for (const auto& member : registry) profiles.push_back(member.second);
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const Profile& a, const Profile& b) { return a.slug < b.slug; });
  return profiles;
}

}  // namespace

fs::path _profiles_file() { return config::state_paths().PROFILES_FILE; }

Json _unique_object(std::vector<std::pair<std::string, Json>>&& pairs) {
  Json object = Json::object();
  for (auto& [key, value] : pairs) {
    if (object.contains(key)) throw ProfileError(std::string(DUPLICATE_KEY_MESSAGE));
    object.emplace(std::move(key), std::move(value));
  }
  return object;
}

Registry read_registry() {
  std::optional<std::string> text = _registry_bytes(_profiles_file());
  if (!text) return Registry{{std::string(config::DEFAULT_PROFILE), _default_profile()}};
  Json data = _parse(*text);
  int layout = _layout(data);
  const Json* profiles = _member(data, "profiles");
  if (profiles == nullptr || !profiles->is_object()) throw ProfileError(std::string(INVALID_REGISTRY_MESSAGE));
  Registry result = _read_entries(*profiles, layout);
  if (layout == 1 && !_has(result, config::DEFAULT_PROFILE)) {
    result.emplace_back(std::string(config::DEFAULT_PROFILE), _default_profile());
  }
  _validate_unique_bot_ids(result);
  return result;
}

void _validate_unique_bot_ids(const Registry& profiles) {
  std::map<long long, std::string> seen;
  for (const auto& [key, profile] : profiles) {
    if (!profile.bot_id) continue;
    auto [it, added] = seen.emplace(*profile.bot_id, profile.slug);
    if (!added) {
      throw ProfileError("bot id " + std::to_string(*profile.bot_id) + " is configured for both '" + it->second +
                         "' and '" + profile.slug + "'.");
    }
  }
}

void _validate_unique_bot_ids(const Registry* profiles) {
  if (profiles != nullptr) return _validate_unique_bot_ids(*profiles);
  _validate_unique_bot_ids(read_registry());
}

std::string _registry_text(const Registry& profiles) {
  std::vector<const std::pair<std::string, Profile>*> members;
  for (const auto& member : profiles) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json entries = Json::object();
  for (const auto* member : members) entries[member->first] = member->second.as_dict();
  Json envelope = Json::object();
  envelope["profiles"] = std::move(entries);
  envelope["schema_version"] = 2;
  envelope["version"] = 2;
  return platform::json::dumps(envelope, {.indent = 2, .ensure_ascii = true, .sort_keys = true});
}

void write_registry(const Registry& profiles) {
  access::Transaction transaction;
  _validate_unique_bot_ids(profiles);
  std::string text = _registry_text(profiles);
  fs::path target = _profiles_file();
  _ensure_folder(target.parent_path());
  platform::files::AtomicWriteOptions options{.mode = 0600,
                                              .temp_prefix = ".profiles-",
                                              .create_parents = false,
                                              .sync_directory = true};
  if (int fault = _write_fault().load()) {
    options.before_rename = [&target, fault] {
      throw OSError("cannot replace " + target.string() + ": " + std::strerror(fault), fault);
    };
  }
  platform::files::atomic_write(target, text, options);
}

ScopedRegistryWriteFault::ScopedRegistryWriteFault(int error_number)
    : previous_(_write_fault().exchange(error_number)) {}
ScopedRegistryWriteFault::~ScopedRegistryWriteFault() { _write_fault().store(previous_); }

std::vector<Profile> list_profiles() { return _sorted_profiles(read_registry()); }

Profile get_profile(std::string_view slug) {
  validate_slug(slug);
  for (auto& [key, profile] : read_registry()) {
    if (key == slug) return std::move(profile);
  }
  throw ProfileError(_no_profile_message(slug));
}

std::vector<Profile> enabled_profiles() {
  std::vector<Profile> profiles = list_profiles();
  std::erase_if(profiles, [](const Profile& profile) { return !profile.enabled; });
  return profiles;
}

std::size_t profile_count() { return read_registry().size(); }

void assert_unique_bot_ids() { _validate_unique_bot_ids(read_registry()); }

std::string _new_generation() { return platform::crypto::random_hex(16); }

}  // namespace vardeko::profiles
