#include "vardeko/channels/telegram/normalize.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::channels::telegram {

using vardeko::telegram::ReplyTarget;
using vardeko::telegram::Update;
using Json = nlohmann::ordered_json;

namespace {

// A member that is missing, null, false, zero or empty counts as absent.
bool _present(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The update's message: "message", else "edited_message"; nullptr when the
// raw update or that member is no object.
const Json* _message_of(const Update& update) {
  const Json& raw = update.raw.get();
  if (!raw.is_object()) return nullptr;
  auto it = raw.find("message");
  const Json* message = nullptr;
  if (it != raw.end() && _present(*it)) {
    message = &*it;
  } else if (auto edited = raw.find("edited_message"); edited != raw.end()) {
    message = &*edited;
  }
  return message && message->is_object() ? message : nullptr;
}

bool _is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = platform::utf8::next(text, pos);
    if (!c || !platform::unicode::is_space(*c)) return false;
  }
  return true;
}

std::optional<long long> _parse_digits(std::string_view digits) {
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A pattern that matches `text` literally.
std::string _escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 static_cast<unsigned char>(c) >= 0x80;
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

bool _is_group(std::string_view kind) { return kind == "group" || kind == "supergroup"; }

}  // namespace

std::string _unsupported_payload_field_names(const Update& update) {
  const Json* message = _message_of(update);
  if (!message) return "none";
  std::string out;
  for (std::string_view name : _UNSUPPORTED_PAYLOAD_FIELDS) {
    if (!message->contains(name)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out.empty() ? "none" : out;
}

std::string _encode_native_id(const std::optional<long long>& value) {
  return value && *value > 0 ? std::to_string(*value) : std::string();
}

std::string _encode_group_id(const std::optional<long long>& value) {
  return value && *value < 0 ? std::to_string(*value) : std::string();
}

std::optional<long long> _decode_signed_id(const std::optional<std::string>& value) {
  if (!value || value->size() < 2 || value->front() != '-') return std::nullopt;
  auto magnitude = _parse_digits(std::string_view(*value).substr(1));
  if (!magnitude) return std::nullopt;
  return -*magnitude;
}

std::optional<long long> _decode_id(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return _parse_digits(*value);
}

std::pair<std::string, std::optional<long long>> _profile_bot(std::string_view profile) {
  try {
    auto record = profiles::get_profile(profile);
    std::string username = record.username.value_or("");
    username.erase(0, username.find_first_not_of('@') == std::string::npos ? username.size()
                                                                             : username.find_first_not_of('@'));
    std::optional<long long> bot_id;
    if (record.bot_id && *record.bot_id > 0) bot_id = record.bot_id;
    return {username, bot_id};
  } catch (const profiles::ProfileError&) {
    return {"", std::nullopt};
  }
}

bool _mentions_bot(const Update& update, std::string_view username) {
  if (username.empty()) return false;
  std::vector<std::string> parts;
  if (update.text) parts.push_back(*update.text);
  if (update.caption) parts.push_back(*update.caption);
  std::string haystack;
  for (std::size_t i = 0; i < parts.size(); ++i) haystack += (i ? " " : "") + parts[i];
  platform::regex::Regex pattern("(?:^|\\s)@" + _escape(username) + "\\b", platform::regex::CASELESS);
  return pattern.search(haystack).has_value();
}

std::optional<std::string> _service_kind(const Update& update) {
  const Json* message = _message_of(update);
  if (!message) return std::nullopt;
  auto has = [&](const char* key) {
    auto it = message->find(key);
    return it != message->end() && _present(*it);
  };
  if (has("new_chat_members") || has("new_chat_member")) return "join";
  if (has("left_chat_member") || has("left_chat_participant")) return "leave";
  return std::nullopt;
}

std::optional<base::ReplyRef> _reply_ref(const std::optional<ReplyTarget>& reply) {
  if (!reply) return std::nullopt;
  std::optional<std::string> quote =
      reply->text && !_is_blank(*reply->text) ? reply->text : reply->caption;
  std::optional<std::string> text;
  bool truncated = false;
  if (quote && !_is_blank(*quote)) {
    truncated = platform::utf8::length(*quote) > REPLY_TEXT_MAX_CHARS;
    text = truncated ? platform::utf8::prefix(*quote, REPLY_TEXT_MAX_CHARS) : *quote;
  }
  std::string id = _encode_native_id(reply->message_id);
  std::optional<std::string> message_id = id.empty() ? std::nullopt : std::optional<std::string>(id);
  if (!message_id && (!text || text->empty())) return std::nullopt;
  return base::ReplyRef{message_id, text, truncated};
}

base::InboundMessage normalize_update(const Update& update, std::string_view profile) {
  const std::string kind = update.chat_type.value_or("");
  const bool group = _is_group(kind);
  std::string username;
  std::optional<long long> bot_id;
  if (group) std::tie(username, bot_id) = _profile_bot(profile);

  base::InboundMessage m;
  m.delivery_id = update.update_id >= 0 ? std::to_string(update.update_id) : std::string();
  if (auto id = _encode_native_id(update.message_id); !id.empty()) m.message_id = id;
  m.address = base::ChannelAddress{
      std::string(CHANNEL_NAME), std::string(profile),
      group ? _encode_group_id(update.chat_id) : _encode_native_id(update.chat_id),
      _encode_native_id(update.from_id), kind};
  m.text = update.text;
  m.caption = update.caption;
  if (update.attachment) {
    const auto& a = *update.attachment;
    m.attachment = base::AttachmentRef{a.kind, a.file_id, a.file_name, a.mime_type, a.file_size};
  }
  m.mentions_bot = group && _mentions_bot(update, username);
  m.reply_to_bot = group && bot_id && update.reply_to && update.reply_to->from_is_bot &&
                   update.reply_to->from_id == bot_id;
  if (group) m.service = _service_kind(update);
  m.media_group_id = update.media_group_id;
  if (auto topic = _encode_native_id(update.message_thread_id); !topic.empty()) m.topic_id = topic;
  if (kind == "private") m.reply_to = _reply_ref(update.reply_to);
  return m;
}

_TelegramIdentity _identity(const base::InboundMessage& message) {
  const auto& a = message.address;
  return _TelegramIdentity{
      _is_group(a.conversation_kind) ? _decode_signed_id(a.conversation_id) : _decode_id(a.conversation_id),
      _decode_id(a.actor_id), a.conversation_kind};
}

}  // namespace vardeko::channels::telegram
