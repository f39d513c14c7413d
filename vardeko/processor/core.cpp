// The message processor's core: where its files lie and how large they may
// be, lanes, authorization and live access, sending, activity signals,
// command menus, synthetic messages and the intake of one message.
#include <algorithm>
#include <exception>

#include "vardeko/access/queries.hpp"
#include "vardeko/access/reach.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/codex_history.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/heartbeat.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"
#include "vardeko/steer/queue.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelAddress;
using channels::base::ChannelError;
using channels::base::ChannelPolicyError;
using channels::base::ScopedGuard;
using channels::base::UnsupportedChannelFeature;

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

constexpr std::string_view NON_TEXT_TEXT =
    "(I can only handle text, images, video, documents, and audio right now.)";
constexpr std::string_view PHOTOS_COLLECTING_TEXT =
    "Photo collection is open. Use photo captions, or send this text after the collection finishes.";
constexpr std::string_view OWNER_MENU_ADMIN = "Set this bot's defaults for everyone";
constexpr std::string_view BINARY_REINSTALL_OLD = "open the Vardeko app to reinstall the bundled copy";
constexpr std::string_view BINARY_REINSTALL_NEW =
    "open the Vardeko app \xE2\x86\x92 Settings \xE2\x86\x92 Reinstall built-in assistant";

std::string strip(std::string_view text) {
  auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(WHITESPACE);
  return std::string(text.substr(first, last - first + 1));
}

std::string id_text(const UserId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return std::to_string(*number);
  return std::get<std::string>(id);
}

bool ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An id as a chat id; none for one that is not a decimal integer.
std::optional<long long> chat_id_of(const UserId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return *number;
  std::string text = strip(std::get<std::string>(id));
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (!ascii_digits(digits)) return std::nullopt;
  try {
    return std::stoll(text);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

class NoGuard : public ScopedGuard {};

class TransactionGuard : public ScopedGuard {
 public:
  explicit TransactionGuard(const access::TransactionOptions& options) : transaction_(options) {}

 private:
  access::Transaction transaction_;
};

}  // namespace

// --- storage roots, transfer caps ----------------------------------------------------

std::filesystem::path MessageProcessor::_download_root() const {
  if (is_port("telegram")) return config::state_paths().DOWNLOAD_DIR;
  return state::profile_dir(_profile, _port->name()) / "attachments";
}

std::filesystem::path MessageProcessor::_outbox_root() const {
  if (is_port("telegram")) return config::state_paths().OUTBOX_DIR;
  return state::profile_dir(_profile, _port->name()) / "outbox";
}

long long MessageProcessor::_upload_cap() const {
  if (_port->uses_local_file_caps()) return _port->max_upload_bytes();
  return std::min(config::transport().MAX_UPLOAD_BYTES, _port->max_upload_bytes());
}

long long MessageProcessor::_download_cap() const {
  return _port->offers_transfer_limits() ? _port->max_download_bytes() : config::transport().MAX_DOWNLOAD_BYTES;
}

long long MessageProcessor::_outbox_total_cap() const {
  return _port->offers_transfer_limits() ? _port->max_outbox_bytes() : config::transport().MAX_OUTBOX_BYTES;
}

// --- construction helpers --------------------------------------------------------------

bool MessageProcessor::_valid_address(const ChannelAddress& address) const {
  if (address.channel != _port->name() || address.profile != _profile) return false;
  if (address.actor_id.empty() || address.conversation_id.empty()) return false;
  if (address.conversation_kind == "private") return true;
  if (address.conversation_kind != "group" && address.conversation_kind != "supergroup") return false;
  // Group chats are Telegram's negative ids; their senders positive user ids.
  std::string_view chat = address.conversation_id;
  if (chat.size() < 2 || chat[0] != '-' || chat[1] == '0' || !ascii_digits(chat.substr(1))) return false;
  return ascii_digits(address.actor_id) && address.actor_id[0] != '0';
}

CommandRows MessageProcessor::_command_metadata() const {
  CommandRows rows;
  rows.emplace_back("pw", "unlock for " + _humanize_ttl(_unlock_ttl) +
                              " \xE2\x80\x94 send /pw alone and I'll prompt for the passcode");
  const auto& table = BOT_COMMANDS();
  for (std::size_t i = 1; i < table.size(); ++i) rows.push_back(table[i]);
  if (!is_port("telegram")) {
    for (auto& row : rows) {
      if (row.first == "lock") row.second = "lock this session now";
    }
  }
  if (!safe_secret_entry()) {
    std::erase_if(rows, [](const auto& row) { return row.first == "pw"; });
  }
  return rows;
}

// --- lanes ------------------------------------------------------------------------------

QueueLaneKey MessageProcessor::_queue_lane(const AuthContext& ctx, std::string_view node,
                                           std::optional<std::string> thread) const {
  QueueLaneKey key{.user_id = ctx.user_id,
                   .profile = ctx.profile,
                   .node = std::string(node),
                   .thread = thread && !thread->empty() ? *thread : std::string(access::DEFAULT_THREAD)};
  if (!is_port("telegram")) key.channel = _port->name();
  return key;
}

QueueLaneKey MessageProcessor::_running_lane(const RunningTurn& turn) const {
  QueueLaneKey key{.user_id = turn.user_id, .profile = turn.profile, .node = turn.node, .thread = turn.thread};
  if (turn.channel != "telegram") key.channel = turn.channel;
  return key;
}

LaneKey MessageProcessor::_current_lane(const AuthContext& ctx, std::optional<std::string> node,
                                        std::optional<std::string> harness,
                                        std::optional<std::string> thread) const {
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  std::string lane_node = node && !node->empty() ? *node : _lane_node(ctx);
  std::string lane_thread;
  if (thread) {
    lane_thread = *thread;
  } else if (principal) {
    lane_thread = state::current_thread(lane_node, principal);
  }
  if (lane_thread.empty()) lane_thread = std::string(access::DEFAULT_THREAD);
  std::string lane_harness = harness && !harness->empty() ? *harness : state::current_harness(principal);
  return _namespace_lane(LaneKey{.profile = ctx.profile,
                                 .user_id = ctx.user_id,
                                 .node = lane_node,
                                 .thread = lane_thread,
                                 .harness = lane_harness});
}

std::string MessageProcessor::_lane_node(const AuthContext& ctx) const {
  std::string active = state::read_active(ctx.principal ? &*ctx.principal : nullptr);
  return active.empty() ? _lane_default_node(ctx) : active;
}

std::string MessageProcessor::_lane_default_node(const AuthContext& ctx) const {
  FailureKey key = _unlock_failure_key(ctx);
  {
    std::lock_guard guard(_lane_defaults_mutex);
    auto found = _lane_defaults.find(key);
    if (found != _lane_defaults.end()) return found->second;
  }
  // The registry may have to be read through the tarnix tool: not under the lock.
  std::string node = _default_node.empty() ? nodes::default_node() : _default_node;
  std::lock_guard guard(_lane_defaults_mutex);
  _lane_defaults[key] = node;
  return node;
}

state::Principal MessageProcessor::_addons_principal(const AuthContext& ctx) const {
  if (ctx.principal) return *ctx.principal;
  return state::Principal{.user_id = ctx.user_id, .profile = _profile, .channel = _port->name()};
}

// --- synthetic messages and restarts ------------------------------------------------------

void MessageProcessor::_check_proactive() const {
  if (_port->capabilities().proactive_policy != channels::base::PROACTIVE_UNRESTRICTED) {
    throw ChannelPolicyError("Proactive delivery requires a channel delivery policy");
  }
}

InboundMessage MessageProcessor::_synthetic_message(const ChannelAddress& address) {
  return InboundMessage{.delivery_id = "lifecycle", .address = address, .text = ""};
}

std::optional<InboundMessage> MessageProcessor::_recovery_message(const inflight::InterruptedTurn& marker) const {
  std::optional<std::string> conversation = marker.conversation_id;
  if (!conversation) {
    if (!is_port("telegram")) return std::nullopt;
    const auto* user = std::get_if<long long>(&marker.user_id);
    if (!user || *user <= 0) return std::nullopt;
    conversation = std::to_string(*user);
  }
  return _synthetic_message(ChannelAddress{.channel = _port->name(),
                                           .profile = _profile,
                                           .conversation_id = *conversation,
                                           .actor_id = id_text(marker.user_id),
                                           .conversation_kind = marker.conversation_kind});
}

bool MessageProcessor::_launch_restart_after_offset() {
  if (!_restart_after_offset || !_restart_callback) return false;
  AuthContext waiting = std::move(*_restart_after_offset);
  // Cleared first: a failed hand-off is not tried again.
  _restart_after_offset.reset();
  return _restart_callback(waiting);
}

// --- authorization and live access --------------------------------------------------------

bool MessageProcessor::_context_matches(const AuthContext& ctx, const InboundMessage& message) const {
  const ChannelAddress& address = message.address;
  if (!_valid_address(address)) return false;
  if (ctx.channel != address.channel || ctx.profile != address.profile) return false;
  bool inbound_fits = !ctx.inbound || *ctx.inbound == message;
  if (address.conversation_kind == "group" || address.conversation_kind == "supergroup") {
    if (!ctx.group_chat_id || std::to_string(*ctx.group_chat_id) != address.conversation_id) return false;
    // A group context speaks for the group as one user: "g" and the chat id.
    if (id_text(ctx.user_id) != "g" + address.conversation_id) return false;
    if (!ctx.principal) return false;
    const auto& principal = *ctx.principal;
    if (principal.actor_id() != id_text(ctx.user_id) || principal.channel != address.channel ||
        principal.profile != address.profile) {
      return false;
    }
    return inbound_fits;
  }
  if (id_text(ctx.user_id) != address.actor_id) return false;
  if (address.channel != "telegram") {
    if (!ctx.principal || ctx.legacy || !std::holds_alternative<std::string>(ctx.user_id) ||
        !std::holds_alternative<std::string>(ctx.principal->user_id)) {
      return false;
    }
  } else if (!ctx.principal) {
    return inbound_fits;
  }
  const auto& principal = *ctx.principal;
  if (principal.channel != address.channel || principal.profile != address.profile ||
      principal.actor_id() != address.actor_id) {
    return false;
  }
  return inbound_fits;
}

std::optional<AuthContext> MessageProcessor::_authorize_message(const InboundMessage& message) {
  if (!_policy || !_valid_address(message.address)) return std::nullopt;
  auto granted = _policy->authorize(message);
  if (!granted || !_context_matches(*granted, message)) return std::nullopt;
  AuthContext ctx = *granted;
  ctx.inbound = message;
  return ctx;
}

std::string MessageProcessor::_deny_reason(const InboundMessage& message) {
  if (!_policy) return "not-authorized";
  return _policy->deny_reason(message);
}

ChannelAddress MessageProcessor::_address(const AuthContext& ctx) {
  if (!ctx.inbound) throw ValueError("An inbound message is required for this reply");
  if (!_context_matches(ctx, *ctx.inbound)) {
    throw ChannelPolicyError("Reply context does not match the authorized channel");
  }
  return ctx.inbound->address;
}

bool MessageProcessor::_live_context(const AuthContext& ctx) {
  if (_credential_retired.load()) return false;
  if (!is_port("telegram")) return true;
  return access::context_authorized(ctx, _owner_id);
}

std::unique_ptr<ScopedGuard> MessageProcessor::_delivery_transaction() {
  if (!is_port("telegram")) return std::make_unique<NoGuard>();
  return std::make_unique<TransactionGuard>(access::TransactionOptions{});
}

std::unique_ptr<ScopedGuard> MessageProcessor::_access_launch_guard(const AuthContext& ctx,
                                                                     const std::shared_ptr<TurnControl>& control) {
  bool live = false;
  try {
    if (is_port("telegram")) {
      access::Transaction held({.timeout = access::submission_time_remaining()});
      live = _live_context(ctx);
    } else {
      live = _live_context(ctx);
    }
  } catch (const access::AccessLockTimeout&) {
    if (control) control->cancel();
    std::throw_with_nested(codex_history::HistoryPreparationError("access-check-timeout"));
  }
  if (!live) {
    if (control) control->cancel();
    throw codex_history::HistoryPreparationError("access-revoked");
  }
  return std::make_unique<NoGuard>();
}

void MessageProcessor::_revoke_running_access() {
  _refresh_command_menu();
  std::optional<AuthContext> running;
  std::shared_ptr<TurnControl> control;
  std::optional<AuthContext> voice_ctx;
  std::optional<std::pair<QueueLaneKey, std::shared_ptr<platform::Event>>> voice;
  {
    std::lock_guard guard(_turn_lock);
    running = _running_context;
    control = _turn_control;
    voice_ctx = _voice_context;
    voice = _voice_active;
  }
  bool revoked = running && !_live_context(*running);
  if (revoked && control) control->cancel();
  if (voice && voice_ctx && !_live_context(*voice_ctx)) {
    if (voice->second) voice->second->set();
    revoked = true;
  }
  if (revoked) {
    // Whatever lane they were meant for, queued steering messages of a
    // revoked turn must not reach the next one.
    steer::drain(config::steer_queue_file(_profile, {.channel = _port->name()}));
  }
}

// --- sending -------------------------------------------------------------------------------

std::optional<channels::base::ChannelPort::DeliveryResult> MessageProcessor::_send(const AuthContext& ctx,
                                                                                    std::string_view text) {
  auto transaction = _delivery_transaction();
  if (!_live_context(ctx)) return std::nullopt;
  ChannelAddress to = _address(ctx);
  if (ctx.reply_to_message_id && *ctx.reply_to_message_id != "0" && !ctx.reply_to_message_id->empty() &&
      is_port("telegram")) {
    return _port->send_text(to, text, ctx.reply_to_message_id);
  }
  return _port->send_text(to, text, std::nullopt);
}

std::optional<channels::base::ChannelPort::DeliveryResult> MessageProcessor::_send_media(
    const AuthContext& ctx, const std::filesystem::path& path, const std::optional<std::string>& data) {
  auto transaction = _delivery_transaction();
  if (!_live_context(ctx)) return std::nullopt;
  ChannelAddress to = _address(ctx);
  if (_port->capabilities().outbound_media.empty()) {
    throw UnsupportedChannelFeature("This channel cannot deliver files");
  }
  return _port->send_media(to, path, data);
}

std::any MessageProcessor::_send_voice(const AuthContext& ctx, const std::filesystem::path& path,
                                       const VoiceSend& voice) {
  std::shared_ptr<TurnControl> control;
  {
    std::lock_guard guard(_turn_lock);
    control = _turn_control;
  }
  auto check_live = [this, ctx, control] {
    if (!_live_context(ctx) || (control && control->is_cancelled())) {
      throw ChannelPolicyError("Voice delivery cancelled because the turn stopped or chat access changed");
    }
  };
  check_live();
  struct UploadGuard : ScopedGuard {
    std::unique_ptr<ScopedGuard> transaction;
  };
  auto upload_guard = [this, check_live]() -> std::unique_ptr<ScopedGuard> {
    auto guard = std::make_unique<UploadGuard>();
    guard->transaction = _delivery_transaction();
    check_live();
    return guard;
  };
  auto* telegram = dynamic_cast<channels::telegram::TelegramChannelAdapter*>(_port.get());
  if (!_port->capabilities().outbound_media.count("voice") || !telegram) {
    throw UnsupportedChannelFeature("This channel cannot deliver native voice notes");
  }
  channels::telegram::VoiceSendOptions options{
      .data = voice.data,
      .operation_id = voice.operation_id,
      .reply_to = ctx.reply_to_message_id,
      .topic_id = ctx.inbound ? ctx.inbound->topic_id : std::nullopt,
      .spoken = voice.spoken,
      .remember_context = voice.remember_context,
      ._upload_guard = upload_guard,
  };
  std::optional<voice_delivery::CaptureOptions> scope;
  {
    std::lock_guard guard(_turn_lock);
    if (_running_turn) scope = voice_delivery::CaptureOptions{.node = _running_turn->node, .thread = _running_turn->thread};
  }
  if (scope) {
    options._context_scope = scope;
  } else {
    std::string node = _lane_node(ctx);
    options._context_scope = voice_delivery::CaptureOptions{
        .node = node, .thread = state::current_thread(node, ctx.principal ? &*ctx.principal : nullptr)};
  }
  // The adapter asks this before the upload; the turn control is the answer.
  voice_media::CancelSignal cancel;
  if (control) cancel.predicate = [control] { return control->is_cancelled(); };
  options.cancel = control ? &cancel : nullptr;
  return telegram->send_voice(_address(ctx), path, options);
}

bool MessageProcessor::_relay_progress(const AuthContext& ctx, std::string_view note) {
  try {
    _send(ctx, note);
  } catch (const ChannelError& error) {
    _log_event(_profile + " progress relay failed: " + error.what());
    return false;
  }
  return true;
}

std::function<void(const std::string&)> MessageProcessor::_local_copy_notice(const AuthContext& ctx) {
  return [this, ctx](const std::string& text) { _send(ctx, text); };
}

// --- activity ------------------------------------------------------------------------------

void MessageProcessor::_activity_once(const AuthContext& ctx) {
  if (!_port->capabilities().typing) return;
  try {
    auto transaction = _delivery_transaction();
    if (_live_context(ctx) && ctx.inbound) _port->activity_once(*ctx.inbound);
  } catch (const std::exception& error) {
    _log_event(_profile + " activity failed: " + error.what());
  }
}

namespace {

// Keeps the chat's typing signal alive while held; never fails its holder.
class TypingLease : public ScopedGuard {
 public:
  TypingLease(std::function<void(const std::string&)> log_failure) : log_failure_(std::move(log_failure)) {}
  ~TypingLease() override {
    try {
      if (heartbeat_) heartbeat_->close();
      port_guard_.reset();
    } catch (const std::exception& error) {
      log_failure_(error.what());
    }
  }
  std::unique_ptr<heartbeat::TypingHeartbeat> heartbeat_{};
  std::unique_ptr<ScopedGuard> port_guard_{};

 private:
  std::function<void(const std::string&)> log_failure_;
};

}  // namespace

std::unique_ptr<ScopedGuard> MessageProcessor::_typing(const AuthContext& ctx) {
  auto log_failure = [this](const std::string& what) { _log_event(_profile + " activity failed: " + what); };
  auto lease = std::make_unique<TypingLease>(log_failure);
  if (!_port->capabilities().typing) return lease;
  try {
    if (is_port("telegram")) {
      lease->heartbeat_ = std::make_unique<heartbeat::TypingHeartbeat>([this, ctx] { _activity_once(ctx); });
      lease->heartbeat_->open();
    } else if (ctx.inbound) {
      lease->port_guard_ = _port->typing(*ctx.inbound);
    }
  } catch (const std::exception& error) {
    lease->heartbeat_.reset();
    lease->port_guard_.reset();
    log_failure(error.what());
  }
  return lease;
}

// --- command menus -----------------------------------------------------------------------

void MessageProcessor::register_commands() {
  _commands_ready = false;
  if (!_port->capabilities().command_menu) {
    _commands_ready = true;
    return;
  }
  std::optional<std::string> revision;
  try {
    revision = access::revision({.channel = _port->name()});
  } catch (const std::exception&) {
    revision.reset();
  }
  try {
    CommandRows commands = _commands();
    _port->publish_commands(commands);
    _sync_owner_command_scopes(commands);
    _commands_ready = true;
    _log_event(_profile + " command menu registered (" + std::to_string(commands.size()) + " commands)");
    if (revision) _menu_access_revision = revision;
  } catch (const std::exception& error) {
    _log_event(_profile + " command menu registration failed: " + error.what());
  }
}

void MessageProcessor::_refresh_command_menu() {
  if (!_port->capabilities().command_menu) return;
  std::string revision;
  try {
    revision = access::revision({.channel = _port->name()});
  } catch (const std::exception& error) {
    _log_event(_profile + " command menu registration failed: " + error.what());
    return;
  }
  if (_menu_access_revision && *_menu_access_revision == revision) return;
  register_commands();
}

void MessageProcessor::_sync_owner_command_scopes(const channels::base::ChannelPort::CommandMenu& bot_commands) {
  bool publish = _port->offers_publish_owner_commands();
  bool remove = _port->offers_delete_owner_commands();
  if (!publish && !remove) return;
  auto owner_menu = bot_commands;
  owner_menu.emplace_back("admin", std::string(OWNER_MENU_ADMIN));
  access::ChannelOption channel{.channel = _port->name()};
  std::vector<UserId> owner_ids;
  try {
    owner_ids = access::owner_menu_ids(_profile, _bound_owner_id(), channel);
  } catch (const std::exception&) {
    return;
  }
  auto failed = [this](const std::exception& error) {
    _log_event(_profile + " owner command menu failed: " + error.what());
  };
  std::set<long long> owner_chats;
  for (const auto& id : owner_ids) {
    auto chat = chat_id_of(id);
    if (!chat) continue;
    owner_chats.insert(*chat);
    if (!publish) continue;
    try {
      _port->publish_owner_commands(*chat, owner_menu);
      _owner_menu_chats.insert(*chat);
    } catch (const std::exception& error) {
      failed(error);
    }
  }
  if (!remove) return;
  std::vector<UserId> cleanup_ids;
  try {
    cleanup_ids = access::owner_menu_cleanup_ids(_profile, channel);
  } catch (const std::exception& error) {
    failed(error);
    return;
  }
  std::set<long long> stale = _owner_menu_chats;  // ascending
  for (const auto& id : cleanup_ids) {
    if (auto chat = chat_id_of(id)) stale.insert(*chat);
  }
  for (long long chat : stale) {
    if (owner_chats.count(chat)) continue;
    try {
      _port->delete_owner_commands(chat);
      _owner_menu_chats.erase(chat);
    } catch (const std::exception& error) {
      failed(error);
    }
  }
}

std::optional<long long> MessageProcessor::_bound_owner_id() const {
  if (_owner_id && *_owner_id > 0) return _owner_id;
  if (_policy) {
    auto policy_owner = _policy->owner_id();
    if (policy_owner && *policy_owner > 0) return policy_owner;
  }
  return std::nullopt;
}

std::optional<std::string> MessageProcessor::_binary_warning() const {
  auto warning = _binary_refusal();
  if (!warning) return std::nullopt;
  std::string text = *warning;
  for (auto at = text.find(BINARY_REINSTALL_OLD); at != std::string::npos;
       at = text.find(BINARY_REINSTALL_OLD, at + BINARY_REINSTALL_NEW.size())) {
    text.replace(at, BINARY_REINSTALL_OLD.size(), BINARY_REINSTALL_NEW);
  }
  return text;
}

// --- intake --------------------------------------------------------------------------------

namespace {

template <typename F>
const F& need(const F& handler, std::string_view name) {
  if (!handler) throw std::logic_error("intake handler missing: " + std::string(name));
  return handler;
}

}  // namespace

std::string MessageProcessor::handle_message(const InboundMessage& update) {
  std::lock_guard guard(_photo_lock);
  return _handle_message_inner(update);
}

std::string MessageProcessor::_handle_message_inner(const InboundMessage& update) {
  auto ctx = _authorize_message(update);
  if (!ctx) return "dropped:" + _deny_reason(update);
  if (!_live_context(*ctx)) return "dropped:revoked";
  std::string text = strip(update.text.value_or(""));
  std::string command = _command_name(text);
  if (ctx->group_chat_id) {
    if (command == "photos") return need(_intake.handle_photos, "_handle_photos")(update.text.value_or(""), update, *ctx);
    if (_intake.handle_group_message) return _intake.handle_group_message(update, *ctx);
    return _handle_group_message(update, *ctx);
  }
  // Secret-entry refusal, the passcode commands and the lock.
  if (auto label = _passcode_gate(update, *ctx)) return *label;
  if (_intake.take_pic) {
    if (auto label = _intake.take_pic(update, *ctx, text, command)) return *label;
  } else if (auto label = _take_pic(update, *ctx, text, command)) {
    return *label;
  }
  if (command == "bot" || command == "name" || command == "admin") return _handle_command(text, update, *ctx);
  if (update.attachment) {
    std::string caption = strip(update.caption.value_or(""));
    std::string caption_command = _command_name(caption);
    if (caption_command == "bot" || caption_command == "name" || caption_command == "admin") {
      return _handle_command(caption, update, *ctx);
    }
    if (is_port("telegram")) {
      bool collecting = _intake.photo_collection_open && _intake.photo_collection_open(update, *ctx).value_or(false);
      if (update.media_group_id || collecting) return need(_intake.admit_photo, "_admit_photo")(update, *ctx);
    }
    return need(_intake.handle_attachment, "_handle_attachment")(update, *ctx);
  }
  if (text.empty()) {
    _send(*ctx, NON_TEXT_TEXT);
    return "dropped:non-text";
  }
  if (!command.empty()) return _handle_command(text, update, *ctx);
  bot_settings::TurnSnapshot snapshot;
  if (_intake.pending_login) {
    auto pending = _intake.pending_login(_current_lane(*ctx));
    if (pending && pending->flow == "paste") {
      if (!safe_secret_entry()) return need(_intake.login_secret_refusal, "_login_secret_refusal")(*ctx);
      if (pending->flushed) {
        return need(_intake.consume_login_code, "_consume_login_code")(*pending, text, update, *ctx);
      }
    }
  }
  if (_intake.photo_collection_open && _intake.photo_collection_open(update, *ctx).value_or(false)) {
    _send(*ctx, PHOTOS_COLLECTING_TEXT);
    return "photos:collecting";
  }
  // A runner or test may still install its own answering step.
  if (_intake.answer) return _intake.answer(text, *ctx);
  return _answer(text, *ctx);
}

}  // namespace vardeko::processor
