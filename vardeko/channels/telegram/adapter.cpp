#include "vardeko/channels/telegram/adapter.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "vardeko/channels/registry.hpp"
#include "vardeko/channels/telegram/normalize.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/heartbeat.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::channels::telegram {

using Json = nlohmann::ordered_json;

namespace {

bool _is_group(std::string_view kind) { return kind == "group" || kind == "supergroup"; }

std::string _lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool _contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The Bot API scope of one chat's own command menu.
Json _chat_scope(long long chat_id) { return Json{{"type", "chat"}, {"chat_id", chat_id}}; }

// Keeps the typing signal of one chat alive while it is held.
class TypingScope final : public base::ScopedGuard {
 public:
  TypingScope(std::shared_ptr<vardeko::telegram::TelegramClient> client, long long chat_id)
      : _beat([client = std::move(client), chat_id] { client->send_chat_action(chat_id, "typing"); }) {
    _beat.open();
  }

 private:
  heartbeat::TypingHeartbeat _beat;
};

}  // namespace

TelegramChannelAdapter::TelegramChannelAdapter(std::shared_ptr<vardeko::telegram::TelegramClient> client,
                                               std::string profile)
    : _client(std::move(client)), _profile(std::move(profile)) {}

base::InboundMessage TelegramChannelAdapter::normalize_update(const vardeko::telegram::Update& update) const {
  return telegram::normalize_update(update, _profile);
}

long long TelegramChannelAdapter::_chat_id(const base::ChannelAddress& address) const {
  std::optional<long long> actor = _decode_id(address.actor_id);
  if (address.channel != CHANNEL_NAME || address.profile != _profile || !actor) {
    throw base::ChannelPolicyError(std::string(INVALID_ADDRESS_MESSAGE));
  }
  if (_is_group(address.conversation_kind)) {
    std::optional<long long> chat = _decode_signed_id(address.conversation_id);
    if (!chat) throw base::ChannelPolicyError(std::string(INVALID_GROUP_ADDRESS_MESSAGE));
    return *chat;
  }
  std::optional<long long> chat = _decode_id(address.conversation_id);
  if (address.conversation_kind != "private" || !chat || *chat != *actor) {
    throw base::ChannelPolicyError(std::string(INVALID_PRIVATE_ADDRESS_MESSAGE));
  }
  return *chat;
}

base::ChannelPort::DeliveryResult TelegramChannelAdapter::send_text(const base::ChannelAddress& to,
                                                                    std::string_view text,
                                                                    const std::optional<std::string>& reply_to) {
  const long long chat_id = _chat_id(to);
  std::optional<long long> reply_id;
  if (reply_to && !reply_to->empty()) reply_id = _decode_id(*reply_to);
  if (!reply_id) return _client->send_message(chat_id, text);
  return _client->send_message(chat_id, text, {.reply_to_message_id = reply_id});
}

std::optional<external_delivery::Destination> TelegramChannelAdapter::delivery_destination(
    const base::InboundMessage& message) const {
  const auto& address = message.address;
  if (address.channel != CHANNEL_NAME || address.profile != _profile) return std::nullopt;
  if (address.conversation_kind != "private") return std::nullopt;
  std::optional<long long> chat = _decode_id(address.conversation_id);
  std::optional<long long> bot_id;
  try {
    bot_id = _client->bot_id();
  } catch (const std::exception&) {
    bot_id.reset();
  }
  std::optional<long long> topic;
  if (message.topic_id && !message.topic_id->empty()) topic = _decode_id(*message.topic_id);
  if (!chat || !bot_id) return std::nullopt;
  try {
    return external_delivery::Destination(_profile, *bot_id, *chat, topic);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// --- limits, attachments and the system note ------------------------------------------

bool TelegramChannelAdapter::uses_local_file_caps() const { return _client->is_local(); }
long long TelegramChannelAdapter::max_upload_bytes() const { return local_api::caps_for(uses_local_file_caps()).upload; }
long long TelegramChannelAdapter::max_download_bytes() const {
  return local_api::caps_for(uses_local_file_caps()).download;
}
long long TelegramChannelAdapter::max_outbox_bytes() const { return local_api::caps_for(uses_local_file_caps()).outbox; }
long long TelegramChannelAdapter::max_photo_bytes() const { return local_api::caps_for(uses_local_file_caps()).photo; }

std::string TelegramChannelAdapter::build_system_note(std::string_view name) const {
  return config::_build_telegram_system_note(name);
}

std::string TelegramChannelAdapter::attachment_kind(const base::AttachmentRef& ref) const {
  if (ref.kind == "audio" || ref.kind == "voice") return "audio";
  if (ref.kind == "photo") return "image";
  if (ref.kind == "video") return "video";
  if (ref.mime_type && _lower(*ref.mime_type).starts_with("image/")) return "image";
  return "document";
}

std::string TelegramChannelAdapter::attachment_failure_text(const base::AttachmentRef& ref,
                                                            const std::exception* error) const {
  namespace r = attachment_replies;
  const std::string text = error ? _lower(error->what()) : std::string();
  const bool too_large = _contains(text, "too big") || _contains(text, "too large") || _contains(text, "exceeds the");
  if (_contains(text, "the local bot server is not running")) return std::string(r::LOCAL_DOWN);
  if (_contains(text, "the local server is not in local mode")) return std::string(r::NOT_LOCAL_MODE);
  if (_contains(text, "outside the local bot server data directory")) return std::string(r::OUTSIDE_DATA_DIR);
  if (_contains(text, "local bot server file is missing")) return std::string(r::LOCAL_FILE_MISSING);
  if (!too_large) return std::string(r::DROPPED);
  if (uses_local_file_caps()) return std::string(r::LOCAL_LIMIT);
  if (ref.kind == "video") return std::string(r::CLOUD_LIMIT) + std::string(r::VIDEO_ADVICE);
  return std::string(r::CLOUD_LIMIT);
}

std::filesystem::path TelegramChannelAdapter::download_directory(std::string_view delivery_id,
                                                                 const std::filesystem::path& root) const {
  // Digits only: the folder can only ever be a direct child of the root.
  if (delivery_id.empty() ||
      !std::all_of(delivery_id.begin(), delivery_id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw base::ChannelPolicyError(std::string(INVALID_DELIVERY_ID_MESSAGE));
  }
  return root / std::string(delivery_id);
}

// --- presence, deletion, menus and identity ------------------------------------------

void TelegramChannelAdapter::activity_once(const base::InboundMessage& message) {
  _client->send_chat_action(_chat_id(message.address), "typing");
}

std::unique_ptr<base::ScopedGuard> TelegramChannelAdapter::typing(const base::InboundMessage& message) {
  return std::make_unique<TypingScope>(_client, _chat_id(message.address));
}

bool TelegramChannelAdapter::delete_inbound(const base::InboundMessage& message) {
  std::optional<long long> message_id = _decode_id(message.message_id);
  if (!message_id) return false;
  return _client->delete_message(_chat_id(message.address), *message_id);
}

void TelegramChannelAdapter::publish_commands(const CommandMenu& commands) { _client->set_my_commands(commands); }

void TelegramChannelAdapter::publish_owner_commands(long long chat_id, const CommandMenu& commands) {
  _client->set_my_commands(commands, _chat_scope(chat_id));
}

void TelegramChannelAdapter::delete_owner_commands(long long chat_id) {
  _client->delete_my_commands(_chat_scope(chat_id));
}

void TelegramChannelAdapter::set_bot_name(std::string_view name) {
  if (!_client->set_my_name(name, "")) throw vardeko::telegram::TelegramError(SET_NAME_NOT_OK_MESSAGE);
}

std::string TelegramChannelAdapter::get_bot_name() { return _client->get_my_name(""); }

void TelegramChannelAdapter::set_bot_photo(std::string_view jpeg) {
  if (!_client->set_my_profile_photo(jpeg)) {
    throw vardeko::telegram::ProfilePhotoUnconfirmed(SET_PHOTO_NOT_OK_MESSAGE);
  }
}

// --- the registry's Telegram entry ------------------------------------------------------

void install_port_maker() {
  registry::TelegramMakers current = registry::install_telegram_makers({});
  current.port = [](const registry::Client& client, std::string_view profile) -> std::unique_ptr<base::ChannelPort> {
    return std::make_unique<TelegramChannelAdapter>(client, std::string(profile));
  };
  registry::install_telegram_makers(std::move(current));
}

}  // namespace vardeko::channels::telegram

namespace vardeko::channels::telegram {
namespace {
// The Telegram entry of the registry builds this adapter as soon as the
// adapter is part of the program.
[[maybe_unused]] const bool _port_maker_installed = (install_port_maker(), true);
}  // namespace
}  // namespace vardeko::channels::telegram
