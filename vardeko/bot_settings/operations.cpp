#include "vardeko/bot_settings/operations.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <istream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/bot_settings/resolve.hpp"
#include "vardeko/bot_settings/store.hpp"

namespace vardeko::bot_settings {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view TOO_LARGE = "That request is too large.";
constexpr std::string_view NOT_VALID = "That request is not valid.";
constexpr std::string_view PREVIEW_EXPIRED = "That confirmation expired. Review the change again.";
constexpr std::size_t TOKEN_BYTES = 24;

double _now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// RFC 4648 base64 with the URL-safe alphabet and no padding.
std::string _urlsafe_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string _random_bytes(std::size_t count) {
  std::string hex = platform::crypto::random_hex(count);
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

bool _is_blank(std::string_view text) {
  std::u32string points = platform::utf8::decode(text);
  for (char32_t c : points) {
    if (!platform::unicode::is_space(c)) return false;
  }
  return true;
}

// Every catalog key, preferences first.
std::vector<std::string> _catalog() {
  std::vector<std::string> keys = preference_keys();
  keys.insert(keys.end(), bot_keys().begin(), bot_keys().end());
  return keys;
}

}  // namespace

std::string _display(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_number_float()) return platform::json::format_double(value.get<double>());
  return platform::json::dumps(value, {.ensure_ascii = false});
}

nlohmann::ordered_json _read_stdin(std::istream& in) {
  std::string body;
  body.resize(MAX_BODY_BYTES + 1);
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<std::size_t>(in.gcount()));
  if (body.size() > MAX_BODY_BYTES) throw SettingsError("invalid_request", std::string(TOO_LARGE));
  if (!platform::utf8::is_valid(body)) throw SettingsError("invalid_request", std::string(NOT_VALID));
  if (_is_blank(body)) return Json::object();
  Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) throw SettingsError("invalid_request", std::string(NOT_VALID));
  return request;
}

std::string _proposal_token(std::string_view profile, const Actor& actor, const nlohmann::ordered_json& body) {
  long long bot_id = _verified_bot_id(profile);
  std::filesystem::path folder = _preview_dir(profile);
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  std::string token = _urlsafe_base64(_random_bytes(TOKEN_BYTES));
  Json stored = Json::object();
  stored["expires"] = _now() + static_cast<double>(PREVIEW_TTL_SECONDS);
  stored["actor"] = Json{{"kind", actor.kind}, {"user_id", actor.user_id ? Json(*actor.user_id) : Json(nullptr)}};
  stored["body"] = body;
  stored["profile"] = std::string(profile);
  stored["bot_id"] = bot_id;
  _atomic_json(folder / (token + ".json"), stored);
  return token;
}

nlohmann::ordered_json _read_token(std::string_view profile, std::string_view token) {
  auto expired = [] { return SettingsError("preview_expired", std::string(PREVIEW_EXPIRED)); };
  if (token.find('/') != std::string_view::npos || token.find('\0') != std::string_view::npos) throw expired();
  Json stored;
  try {
    std::string text = platform::files::read_text(_preview_dir(profile) / (std::string(token) + ".json"));
    stored = Json::parse(text, nullptr, false);
  } catch (const std::exception&) {
    throw expired();
  }
  if (stored.is_discarded() || !stored.is_object()) throw expired();
  auto expires = stored.find("expires");
  if (expires == stored.end() || !expires->is_number() || expires->get<double>() < _now()) throw expired();
  return stored;
}

ExperienceReady::ExperienceReady(std::string_view profile, const nlohmann::ordered_json& changes)
    : lookups_(profile, changes), previous_sink_(_experience_sink()) {
  _experience_sink() = &changes_;
}

ExperienceReady::~ExperienceReady() { _experience_sink() = previous_sink_; }

std::optional<nlohmann::ordered_json> _resolved_rows(std::string_view profile, const nlohmann::ordered_json* record) {
  const Outside* facts = _outside();
  if (facts == nullptr || facts->profile != profile) return std::nullopt;
  Json rows = Json::object();
  if (!facts->grants) return rows;
  const std::vector<std::string> keys = _catalog();
  for (const auto& grant : *facts->grants) {
    if (!grant.is_object()) continue;
    auto id = grant.find("user_id");
    if (id == grant.end() || !id->is_string()) continue;
    const std::string& user_id = id->get_ref<const std::string&>();
    Json values = Json::array();
    for (const auto& key : keys) values.push_back(_resolve(record, user_id, key, profile).first);
    rows[user_id] = std::move(values);
  }
  return rows;
}

std::vector<ExperienceChange> _pending_experience(const nlohmann::ordered_json* before, std::string_view profile,
                                                  const nlohmann::ordered_json& record) {
  if (before == nullptr || _experience_sink() == nullptr) return {};
  auto after = _resolved_rows(profile, &record);
  if (!after) return {};
  const std::vector<std::string> keys = _catalog();
  std::vector<ExperienceChange> pending;
  for (const auto& [user_id, values] : after->items()) {
    auto earlier = before->find(user_id);
    if (earlier == before->end() || *earlier == values) continue;
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      bool had = i < earlier->size();
      if (!had || (*earlier)[i] != values[i]) changed.push_back(keys[i]);
    }
    pending.emplace_back(user_id, std::move(changed));
  }
  return pending;
}

void _publish_experience(const std::vector<ExperienceChange>& pending) {
  std::vector<ExperienceChange>* sink = _experience_sink();
  if (sink == nullptr || pending.empty()) return;
  sink->insert(sink->end(), pending.begin(), pending.end());
}

}  // namespace vardeko::bot_settings
