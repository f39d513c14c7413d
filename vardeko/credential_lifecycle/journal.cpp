#include "vardeko/credential_lifecycle/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/document.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::credential_lifecycle {

namespace fs = std::filesystem;

// --- the vault --------------------------------------------------------------

Json TarnixVault::status(double timeout) const { return provider_.status({.timeout = timeout}); }
std::string TarnixVault::lookup(std::string_view credential_id, const Json& reference,
                                const bot_credentials::ValueOptions& options) const {
  return provider_.lookup(credential_id, reference, options);
}
void TarnixVault::create(std::string_view credential_id, const Json& reference, std::string_view value,
                         const bot_credentials::ValueOptions& options) const {
  provider_.create(credential_id, reference, value, options);
}
bool TarnixVault::discard(std::string_view credential_id, const Json& reference,
                          const bot_credentials::ValueOptions& options) const {
  return provider_.discard(credential_id, reference, options);
}

const Vault& _provider(const Vault* provider) {
  static const TarnixVault fallback;
  return provider ? *provider : fallback;
}

bool _committed(std::string_view phase) {
  return phase == "reference_committed" || phase == "activation_pending" || phase == "complete";
}

namespace {

constexpr std::string_view KINDS[] = {"add", "replace", "migration", "remove", "disconnect"};
constexpr std::string_view PHASES[] = {"prepared",   "creating", "secret_created", "reference_committed",
                                       "activation_pending", "complete", "stop_required", "cleanup_pending"};
constexpr std::string_view MIGRATION_STATES[] = {"discovered",        "revision_created", "copy_verified",
                                                 "reference_committed", "consumer_verified", "cleanup_pending",
                                                 "legacy_removed",    "legacy_retained",  "conflict"};
constexpr std::string_view RETIREMENT_STATES[] = {"cleanup_pending", "legacy_removed"};

template <std::size_t N>
bool one_of(const Json& value, const std::string_view (&set)[N]) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(std::begin(set), std::end(set), text) != std::end(set);
}

bool slug_ok(const Json& value) {
  if (!value.is_string()) return false;
  try {
    profiles::validate_slug(value.get_ref<const std::string&>());
    return true;
  } catch (const profiles::ProfileError&) {
    return false;
  }
}

bool reference_ok(const Json& credential_id, const Json& reference) {
  if (!credential_id.is_string()) return false;
  try {
    bot_credentials::validate_reference(credential_id.get_ref<const std::string&>(), reference);
    return true;
  } catch (const bot_credentials::CredentialError&) {
    return false;
  }
}

bool present(const Json& value) { return !value.is_null() && !(value.is_object() && value.empty()); }

// The problem of one operation record, or "" when it passes.
std::string operation_problem(const std::string& key, const Json& op) {
  const std::string where = "operations/" + key;
  if (!op.is_object()) return where + " is not an object";
  std::string canonical;
  try {
    canonical = _id(key);
  } catch (const bot_credentials::CredentialError&) {
    return where + ": the key is not an operation id";
  }
  if (canonical != key) return where + ": the key is not in canonical form";
  if (_member(op, "operation_id") != key) return where + ": operation_id differs from the key";
  if (!one_of(_member(op, "kind"), KINDS)) return where + ": unknown kind";
  if (!one_of(_member(op, "phase"), PHASES)) return where + ": unknown phase";
  if (!slug_ok(_member(op, "profile"))) return where + ": invalid profile";
  std::vector<const Json*> references;
  const Json& listed = _member(op, "references");
  if (!listed.is_null()) {
    if (!listed.is_array()) return where + ": references is not a list";
    for (const auto& r : listed) references.push_back(&r);
  }
  for (const char* key_name : {"new_reference", "old_reference"}) {
    const Json& r = _member(op, key_name);
    if (present(r)) references.push_back(&r);
  }
  for (const Json* r : references) {
    if (!reference_ok(_member(op, "credential_id"), *r)) return where + ": a reference does not fit credential_id";
  }
  if (!references.empty()) {
    const Json& context = _member(op, "credential_context");
    if (!context.is_string() || context.get_ref<const std::string&>().empty())
      return where + ": credential_context is missing";
  }
  return "";
}

std::string retained_problem(const std::string& key, const Json& record) {
  const std::string where = "retained/" + key;
  if (!record.is_object()) return where + " is not an object";
  if (!slug_ok(_member(record, "profile"))) return where + ": invalid profile";
  const Json& references = _member(record, "references");
  if (!references.is_array()) return where + ": references is not a list";
  for (const auto& r : references) {
    if (!reference_ok(_member(record, "credential_id"), r)) return where + ": a reference does not fit credential_id";
  }
  return "";
}

// The legacy migration's records: a section is an object of objects, each
// naming a valid profile and one of the section's states.
template <std::size_t N>
std::string section_problem(const Json& data, const char* section, const std::string_view (&states)[N]) {
  const Json& records = _member(data, section);
  if (records.is_null()) return "";
  if (!records.is_object()) return std::string(section) + " is not an object";
  for (const auto& [key, record] : records.items()) {
    const std::string where = std::string(section) + "/" + key;
    if (!record.is_object()) return where + " is not an object";
    if (!slug_ok(_member(record, "profile"))) return where + ": invalid profile";
    if (!one_of(_member(record, "state"), states)) return where + ": unknown state";
    const Json& history = _member(record, "history");
    if (std::string_view(section) == "migrations" && !history.is_null()) {
      if (!history.is_array() || history.empty()) return where + ": history is not a non-empty list";
      for (const auto& h : history)
        if (!one_of(h, states)) return where + ": unknown state in history";
    }
  }
  return "";
}

Json empty_journal() {
  Json data = Json::object();
  data["version"] = 1;
  data["operations"] = Json::object();
  data["retained"] = Json::object();
  return data;
}

// The parsed file: none when missing; JournalError when unreadable.
std::optional<Json> parse_file() {
  std::optional<std::string> text;
  try {
    text = platform::files::read_file_if_exists(_path());
  } catch (const std::exception&) {
    throw JournalError("the file cannot be read");
  }
  if (!text) return std::nullopt;
  if (!platform::utf8::is_valid(*text)) throw JournalError("the file is not UTF-8 text");
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    throw JournalError("the file is not JSON");
  }
}

std::string envelope_problem(const Json& data) {
  if (!data.is_object()) return "the document is not an object";
  if (!(_member(data, "version").is_number_integer() && _member(data, "version") == 1) &&
      !(_member(data, "version").is_number_float() && _member(data, "version").get<double>() == 1.0))
    return "version is not 1";
  if (!_member(data, "operations").is_object()) return "operations is not an object";
  if (!_member(data, "retained").is_object()) return "retained is not an object";
  return "";
}

std::function<void(std::string_view)>& checkpoint_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

std::atomic<int>& write_fault() {
  static std::atomic<int> fault{0};
  return fault;
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

// Keeps the file's current bytes under a name of their own; the path of it.
fs::path keep_copy(const fs::path& path) {
  const std::string base = path.string() + ".damaged-" + utc_stamp();
  for (int n = 0;; ++n) {
    fs::path copy = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (::link(path.c_str(), copy.c_str()) == 0) return copy;
    if (errno == EEXIST) continue;
    const std::string bytes = platform::files::read_file(path);
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw OSError("cannot keep a copy of " + path.string() + ": " + std::strerror(errno), errno);
    }
    ssize_t done = ::write(fd, bytes.data(), bytes.size());
    int err = errno;
    ::fsync(fd);
    ::close(fd);
    if (done != static_cast<ssize_t>(bytes.size()))
      throw OSError("cannot keep a copy of " + path.string() + ": " + std::strerror(err), err);
    return copy;
  }
}

}  // namespace

// --- the file -----------------------------------------------------------------

fs::path _path() { return profiles::_profiles_file().parent_path() / FILE_NAME; }

Json _read() {
  std::optional<Json> parsed = parse_file();
  if (!parsed) return empty_journal();
  Json& data = *parsed;
  if (auto problem = envelope_problem(data); !problem.empty()) throw JournalError(problem);
  for (const auto& [key, op] : data["operations"].items()) {
    if (auto problem = operation_problem(key, op); !problem.empty()) throw JournalError(problem);
  }
  for (const auto& [key, record] : data["retained"].items()) {
    if (auto problem = retained_problem(key, record); !problem.empty()) throw JournalError(problem);
  }
  if (auto problem = section_problem(data, "migrations", MIGRATION_STATES); !problem.empty())
    throw JournalError(problem);
  if (auto problem = section_problem(data, "retirements", RETIREMENT_STATES); !problem.empty())
    throw JournalError(problem);
  if (const Json& plans = _member(data, "disconnects"); !plans.is_null() && !plans.is_object())
    throw JournalError("disconnects is not an object");
  return std::move(data);
}

void _durable(const fs::path& path, const Json& data) {
  const std::string text = platform::json::dumps(data, {.indent = 2, .ensure_ascii = true, .sort_keys = true});
  const fs::path folder = path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (folder.has_parent_path()) {
      fs::create_directories(folder.parent_path(), ec);
      if (ec) throw OSError("cannot create folder " + folder.parent_path().string() + ": " + ec.message(), ec.value());
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw OSError("cannot create folder " + folder.string() + ": " + std::strerror(errno), errno);
  }
  platform::files::AtomicWriteOptions options{
      .mode = 0600, .temp_prefix = ".credentials-", .create_parents = false, .sync_directory = true};
  if (int fault = write_fault().load()) {
    options.before_rename = [&path, fault] {
      throw OSError("cannot replace " + path.string() + ": " + std::strerror(fault), fault);
    };
  }
  platform::files::atomic_write(path, text, options);
}

void _write(const Json& data) { _durable(_path(), data); }

Salvage _salvage(Json& kept) {
  Salvage out;
  kept = empty_journal();
  std::optional<Json> parsed;
  try {
    parsed = parse_file();
  } catch (const JournalError& e) {
    out.problem = e.problem();
    out.dropped.push_back("the whole file");
    return out;
  }
  if (!parsed) return out;
  try {
    _read();
    kept = std::move(*parsed);
    return out;
  } catch (const JournalError& e) {
    out.problem = e.problem();
  }
  const Json& data = *parsed;
  if (!data.is_object()) {
    out.dropped.push_back("the whole file");
    return out;
  }
  // Keys the journal does not know are kept as they are.
  for (const auto& [key, value] : data.items()) {
    if (key != "version" && key != "operations" && key != "retained" && key != "migrations" &&
        key != "retirements")
      kept[key] = value;
  }
  if (const Json& ops = _member(data, "operations"); ops.is_object()) {
    for (const auto& [key, op] : ops.items()) {
      if (operation_problem(key, op).empty()) {
        kept["operations"][key] = op;
        continue;
      }
      out.dropped.push_back("operations/" + key);
      if (const Json& slug = _member(op, "profile"); slug.is_string())
        out.doubtful_profiles.push_back(slug.get<std::string>());
    }
  } else if (!_member(data, "operations").is_null()) {
    out.dropped.push_back("operations");
  }
  if (const Json& records = _member(data, "retained"); records.is_object()) {
    for (const auto& [key, record] : records.items()) {
      if (retained_problem(key, record).empty())
        kept["retained"][key] = record;
      else
        out.dropped.push_back("retained/" + key);
    }
  }
  for (const char* section : {"migrations", "retirements"}) {
    const Json& records = _member(data, section);
    if (records.is_null()) continue;
    Json probe = Json::object();
    probe[section] = records;
    bool sound = std::string_view(section) == "migrations" ? section_problem(probe, section, MIGRATION_STATES).empty()
                                                           : section_problem(probe, section, RETIREMENT_STATES).empty();
    if (sound) {
      kept[section] = records;
    } else {
      out.dropped.push_back(section);
      if (records.is_object())
        for (const auto& [key, record] : records.items())
          if (const Json& slug = _member(record, "profile"); slug.is_string())
            out.doubtful_profiles.push_back(slug.get<std::string>());
    }
  }
  if (const Json& plans = _member(data, "disconnects"); !plans.is_null() && !plans.is_object()) {
    kept.erase("disconnects");
    out.dropped.push_back("disconnects");
  }
  return out;
}

Json repair_journal() {
  access::Transaction held;
  Json kept;
  Salvage salvage = _salvage(kept);
  Json answer = Json::object();
  if (salvage.problem.empty()) {
    answer["repaired"] = false;
    return answer;
  }
  const fs::path copy = keep_copy(_path());
  _write(kept);
  answer["repaired"] = true;
  answer["kept_copy"] = copy.string();
  answer["problem"] = salvage.problem;
  answer["dropped"] = salvage.dropped;
  return answer;
}

// --- ids and results ----------------------------------------------------------

std::string _id(std::string_view value) {
  std::string_view text = value;
  auto strip_prefix = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return;
    text.remove_prefix(prefix.size());
  };
  strip_prefix("urn:uuid:");
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  if (auto canonical = bot_credentials::_canonical_uuid(text)) return *canonical;
  throw bot_credentials::CredentialError("invalid_request");
}

std::string _id(const std::string& value) { return _id(std::string_view(value)); }
std::string _id(const char* value) { return _id(std::string_view(value)); }

std::string _id(const Json& value) {
  if (!value.is_string()) throw bot_credentials::CredentialError("invalid_request");
  return _id(std::string_view(value.get_ref<const std::string&>()));
}

std::string _uuid5(std::string_view root, std::string_view name) {
  const std::string canonical = _id(root);
  unsigned char bytes[16];
  std::string hex;
  for (char c : canonical)
    if (c != '-') hex += c;
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  std::string input(reinterpret_cast<const char*>(bytes), 16);
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length < 16)
    throw std::runtime_error("SHA-1 is not available");
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0x0f];
  }
  return out;
}

const Json& _member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string _text(const Json& object, std::string_view key) {
  const Json& value = _member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

Json _result(const Json& op) {
  const std::string phase = _text(op, "phase");
  const bool committed = _committed(phase);
  Json out = Json::object();
  out["profile"] = _member(op, "profile");
  const Json& credential_state = _member(op, "credential_state");
  out["credential_state"] = op.is_object() && op.contains("credential_state")
                                ? credential_state
                                : Json(committed ? "saved" : "recovery_pending");
  const Json& activation_state = _member(op, "activation_state");
  out["activation_state"] = op.is_object() && op.contains("activation_state")
                                ? activation_state
                                : Json(committed ? "reload_required" : "blocked");
  out["operation_id"] = _member(op, "operation_id");
  const Json& pending = _member(op, "pending_cleanup");
  out["pending_cleanup"] = pending.is_array() ? pending : Json::array();
  out["phase"] = _member(op, "phase");
  return out;
}

bool _same(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

namespace {

// The document as the access registry's writer stores it and its loader
// reads it back.
Json stored_access(const Json& data) {
  Json payload = Json::object();
  if (data.is_object())
    for (const auto& [key, value] : data.items())
      if (key != "_invalid") payload[key] = value;
  auto falsy = [](const Json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
  };
  if (falsy(_member(payload, "users"))) payload["users"] = Json::object();
  if (falsy(_member(payload, "tarnix_home"))) payload.erase("tarnix_home");
  return access::_validate_data(payload, "telegram");
}

}  // namespace

bool _same_access(const Json& a, const Json& b) {
  try {
    return _same(stored_access(a), stored_access(b));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<profiles::Profile> _find(const profiles::Registry& registry, std::string_view slug) {
  for (const auto& [key, profile] : registry)
    if (key == slug) return profile;
  return std::nullopt;
}

void _put(profiles::Registry& registry, const profiles::Profile& profile) {
  for (auto& [key, entry] : registry) {
    if (key == profile.slug) {
      entry = profile;
      return;
    }
  }
  registry.emplace_back(profile.slug, profile);
}

void _erase(profiles::Registry& registry, std::string_view slug) {
  std::erase_if(registry, [&](const auto& member) { return member.first == slug; });
}

Json _stored(const std::optional<profiles::Profile>& profile) { return profile ? profile->as_dict() : Json(nullptr); }

profiles::Profile _profile_of(std::string_view slug, const Json& stored) {
  std::optional<profiles::Profile> profile;
  try {
    profile = profiles::_coerce_profile(slug, stored);
  } catch (const profiles::ProfileError&) {
    throw bot_credentials::CredentialError("conflict");
  }
  if (!profile || !stored.is_object()) throw bot_credentials::CredentialError("conflict");
  return *profile;
}

// --- seams ----------------------------------------------------------------------

void _checkpoint(std::string_view step) {
  if (auto& hook = checkpoint_hook()) hook(step);
}

ScopedCheckpoint::ScopedCheckpoint(std::function<void(std::string_view)> hook)
    : previous_(std::exchange(checkpoint_hook(), std::move(hook))) {}
ScopedCheckpoint::~ScopedCheckpoint() { checkpoint_hook() = std::move(previous_); }

ScopedJournalWriteFault::ScopedJournalWriteFault(int error_number) : previous_(write_fault().exchange(error_number)) {}
ScopedJournalWriteFault::~ScopedJournalWriteFault() { write_fault().store(previous_); }

}  // namespace vardeko::credential_lifecycle
