#include "vardeko/bot_discovery/ingress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/keychain.hpp"

namespace vardeko::bot_discovery {

namespace {

bool is_active(const Json& session) {
  auto it = session.find("state");
  return it != session.end() && (*it == "waiting" || *it == "detected");
}

[[noreturn]] void bot_changed() { throw DiscoveryError("unavailable", std::string(BOT_CHANGED_MESSAGE)); }

// The bot id of a token: its digits before the first ":", above 0.
std::optional<long long> token_bot_id(std::string_view token) {
  std::string_view prefix = token.substr(0, token.find(':'));
  if (prefix.empty() || prefix.size() > 18) return std::nullopt;
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  long long value = std::stoll(std::string(prefix));
  return value > 0 ? std::optional<long long>(value) : std::nullopt;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_int(const Json* value) { return value && value->is_number_integer(); }

// Whether the runtime record is healthy and, for a non-empty generation, of it.
bool serves(const Json& runtime, const std::optional<std::string>& generation) {
  if (_healthy(runtime) != "healthy") return false;
  if (!generation || generation->empty()) return true;
  const Json* stored = member(runtime, "generation");
  return stored && *stored == *generation;
}

// A private message of a person: chat id = sender id > 0, type "private",
// is_bot exactly false.
bool from_a_person(const Json& from, const Json& chat) {
  if (!from.is_object() || !chat.is_object()) return false;
  const Json* type = member(chat, "type");
  const Json* chat_id = member(chat, "id");
  const Json* from_id = member(from, "id");
  const Json* is_bot = member(from, "is_bot");
  return type && *type == "private" && is_int(chat_id) && chat_id->get<long long>() > 0 && is_int(from_id) &&
         *from_id == *chat_id && is_bot && is_bot->is_boolean() && !is_bot->get<bool>();
}

std::string display_name(const Json& from, long long id) {
  std::string name;
  for (const char* key : {"first_name", "last_name"}) {
    const Json* part = member(from, key);
    if (!part || !part->is_string()) continue;
    if (!name.empty()) name += ' ';
    name += part->get<std::string>();
  }
  name = platform::utf8::prefix(name, 256);
  return name.empty() ? std::to_string(id) : name;
}

}  // namespace

std::string register_ingress(std::string_view profile, const RegisterOptions& options) {
  access::Transaction held;
  const Json saved = _identity(profile);
  Json observed = saved;
  if (options.bot_id) {
    if (*options.bot_id <= 0) bot_changed();
    observed["bot_id"] = *options.bot_id;
  }
  if (options.token) {
    auto from_token = token_bot_id(*options.token);
    if (!from_token || (options.bot_id && *options.bot_id != *from_token)) bot_changed();
    observed["bot_id"] = *from_token;
    std::string saved_token;
    try {
      saved_token = keychain::get_token(profile);
    } catch (const bot_credentials::CredentialError& e) {
      throw DiscoveryError(std::string(e.code()), e.what());
    }
    if (saved_token != *options.token) throw DiscoveryError("unavailable", std::string(REVISION_CHANGED_MESSAGE));
  }
  if (observed != saved || saved["enabled"] != true) bot_changed();

  const std::string generation = platform::crypto::random_hex(16);
  Json runtime = Json::object();
  runtime["contract_version"] = 1;
  runtime["user_controls_version"] = 2;
  runtime["generation"] = generation;
  runtime["pid"] = static_cast<long long>(::getpid());
  runtime["heartbeat"] = _now();
  runtime["status"] = "healthy";
  runtime["offset"] = nullptr;
  runtime["identity"] = saved;
  runtime["listen_seconds"] = Json(LISTEN_CHOICES);
  _write(_path(profile, "runtime"), runtime);

  const auto session_path = _path(profile, "session");
  Json session = _read(session_path);
  if (is_active(session)) _write(session_path, _terminate(session, "invalidated"));
  return generation;
}

void heartbeat(std::string_view profile, std::string_view generation, const HeartbeatOptions& options) {
  access::Transaction held;
  const auto runtime_path = _path(profile, "runtime");
  Json runtime = _read(runtime_path);
  const Json* stored_generation = member(runtime, "generation");
  if (!stored_generation || *stored_generation != generation) return;
  runtime["heartbeat"] = _now();
  runtime["status"] = options.status;
  if (options.offset) {
    const Json* stored = member(runtime, "offset");
    long long current = is_int(stored) && stored->get<long long>() != 0 ? stored->get<long long>() : -1;
    runtime["offset"] = std::max(*options.offset, current);
  }
  _write(runtime_path, runtime);

  const auto session_path = _path(profile, "session");
  Json session = _read(session_path);
  if (!is_active(session)) return;
  const Json* expires = member(session, "expires_at");
  double expires_at = expires && expires->is_number() ? expires->get<double>() : 0.0;
  if (expires_at <= _now()) {
    _write(session_path, _terminate(session, "expired"));
    return;
  }
  const Json* session_generation = member(session, "generation");
  if (!session_generation || *session_generation != generation) {
    _write(session_path, _terminate(session, "invalidated"));
    return;
  }
  const Json* activated = member(session, "activated_at");
  if (options.activate && options.status == "healthy" && (!activated || activated->is_null())) {
    const Json& offset = runtime["offset"];
    session["activated_at"] = _now();
    session["boundary"] = is_int(&offset) && offset.get<long long>() != 0 ? offset.get<long long>() : -1;
    _write(session_path, session);
  }
}

void record_pending_update(std::string_view profile, const vardeko::telegram::Update& update,
                           const std::optional<std::string>& generation) {
  access::Transaction held;
  const auto runtime_path = _path(profile, "runtime");
  Json runtime = _read(runtime_path);
  if (!serves(runtime, generation)) return;
  const Json& raw = update.raw.get();
  const Json* message = member(raw, "message");
  const Json empty = Json::object();
  const Json& msg = message ? *message : empty;
  const Json* from = member(msg, "from");
  const Json* chat = member(msg, "chat");
  if (!from_a_person(from ? *from : empty, chat ? *chat : empty)) return;

  Json sender = Json::object();
  for (const char* key : {"id", "is_bot", "first_name", "last_name", "username"})
    if (const Json* value = member(*from, key)) sender[key] = *value;
  const Json chat_id = (*chat)["id"];
  Json entry{{"update_id", update.update_id},
             {"message", {{"from", sender}, {"chat", {{"id", chat_id}, {"type", "private"}}}}}};
  Json list = Json::array();
  if (const Json* stored = member(runtime, "pending_updates"); stored && stored->is_array()) {
    for (const auto& row : *stored) {
      const Json* row_message = member(row, "message");
      const Json* row_chat = row_message ? member(*row_message, "chat") : nullptr;
      const Json* row_id = row_chat ? member(*row_chat, "id") : nullptr;
      if (!(row_id && *row_id == chat_id)) list.push_back(row);
    }
  }
  list.push_back(entry);
  while (list.size() > MAX_CANDIDATES) list.erase(list.begin());
  runtime["pending_updates"] = list;
  _write(runtime_path, runtime);
}

bool observe_update(std::string_view profile, const vardeko::telegram::Update& update,
                    std::optional<long long> owner_id, const std::optional<std::string>& generation) {
  access::Transaction held;
  const auto session_path = _path(profile, "session");
  Json session = _read(session_path);
  if (!is_active(session)) return false;
  const Json* activated = member(session, "activated_at");
  if (!activated || activated->is_null()) return false;
  Json runtime = _read(_path(profile, "runtime"));
  if (_healthy(runtime) != "healthy") return false;
  if (generation && !generation->empty()) {
    const Json* session_generation = member(session, "generation");
    if (!session_generation || *session_generation != *generation) return false;
  }
  const Json& raw = update.raw.get();
  const Json* message = member(raw, "message");
  if (!message || !message->is_object() || raw.contains("edited_message")) return false;
  const Json* from = member(*message, "from");
  const Json* chat = member(*message, "chat");
  if (!from || !chat || !from->is_object() || !chat->is_object()) return false;
  const Json* from_id = member(*from, "id");
  if (!is_int(from_id) || from_id->get<long long>() <= 0) return false;
  const long long sender = from_id->get<long long>();
  const Json* chat_id = member(*chat, "id");
  if (!is_int(chat_id) || chat_id->get<long long>() != sender) return false;
  if (const Json* type = member(*chat, "type"); !type || *type != "private") return false;
  if (const Json* is_bot = member(*from, "is_bot"); !is_bot || *is_bot != false) return false;
  const Json* date = member(*message, "date");
  if (!is_int(date)) return false;
  const long long when = date->get<long long>();
  if (static_cast<double>(when) < std::ceil(activated->get<double>())) return false;
  if (static_cast<double>(when) > _now() + 5) return false;
  const Json* boundary = member(session, "boundary");
  long long floor = is_int(boundary) ? boundary->get<long long>() : -1;
  if (update.update_id <= floor) return false;

  const bool admitted = access::authorize({.chat_type = "private", .chat_id = sender, .from_id = sender}, owner_id,
                                          {.profile = std::string(profile)})
                            .has_value();
  const bool consumed = !admitted;
  const std::string user_id = std::to_string(sender);
  if (const Json* blocked = member(session, "blocked_users"); blocked && blocked->is_array())
    for (const auto& id : *blocked)
      if (id == user_id) return consumed;
  Json& candidates = session["candidates"];
  if (!candidates.is_array()) candidates = Json::array();
  for (const auto& candidate : candidates)
    if (candidate.at("user_id") == user_id) return consumed;
  if (candidates.size() >= MAX_CANDIDATES) {
    session["overflow"] = true;
    _write(session_path, session);
    return consumed;
  }
  const Json* username = member(*from, "username");
  candidates.push_back(Json{{"user_id", user_id},
                            {"name", display_name(*from, sender)},
                            {"username", username && username->is_string()
                                             ? Json(platform::utf8::prefix(username->get<std::string>(), 64))
                                             : Json(nullptr)},
                            {"event_at", when}});
  session["state"] = "detected";
  _write(session_path, session);
  return consumed;
}

}  // namespace vardeko::bot_discovery
