#include "vardeko/processor/processor.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "vardeko/access/reach.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/passcode.hpp"
#include "vardeko/processor/status.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"
#include "vardeko/state/turns_ack.hpp"
#include "vardeko/state/unlocks.hpp"

namespace vardeko::processor {
namespace {

namespace unlock_store = channels::imessage_unlock;

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

constexpr std::string_view IMESSAGE_LOCK_PROMPT =
    "\xF0\x9F\x94\x92 Unlock on the Mac with `vardeko imessage unlock PERSON` (use your allowed person name), or "
    "verify your passcode on linked Telegram. Do not send your passcode in Messages.";
constexpr std::string_view NO_SECRET_ENTRY_TEXT =
    "\xF0\x9F\x94\x92 This channel cannot accept passcodes in chat. Use a supported secure unlock method.";
constexpr std::string_view LOCKED_OUT_TEXT = "\xF0\x9F\x94\x92 Locked. Try again later.";
constexpr std::string_view STILL_LOCKED_TEXT = "\xF0\x9F\x94\x92 Still locked.";
constexpr std::string_view STILL_LOCKED_BARE_TEXT =
    "\xF0\x9F\x94\x92 Still locked \xE2\x80\x94 that didn't match the passcode, so I deleted it. Send your passcode "
    "to unlock.";
constexpr std::string_view PW_NOT_CONFIGURED_TEXT =
    "\xF0\x9F\x94\x93 No passcode configured; unlock gate is disabled.";
constexpr std::string_view LOCK_NOT_CONFIGURED_TEXT = "\xF0\x9F\x94\x93 No passcode configured; nothing to lock.";
constexpr std::string_view LOCK_NOT_SAVED_TEXT =
    "\xF0\x9F\x94\x92 Access is blocked in this daemon, but the lock could not be saved. Use the local CLI to retry.";
// Appended to the unlock notice when the unlock holds in the running bridge
// but could not be written down.
constexpr std::string_view UNLOCK_NOT_SAVED_NOTE =
    "\n\xE2\x9A\xA0\xEF\xB8\x8F The unlock could not be saved, so it ends when the bridge restarts.";

std::string strip(std::string_view text) {
  auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(WHITESPACE);
  return std::string(text.substr(first, last - first + 1));
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string user_text(const UserId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return std::to_string(*number);
  return std::get<std::string>(id);
}

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The bot's stored relock choices, else the installation's defaults.
std::string default_relock(std::string_view event, std::string_view profile) {
  if (event == "node-switch") return state::current_relock_on_node_switch(profile);
  return state::current_relock(event, profile);
}

std::uint64_t next_instance_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Each thread's classifier captures, by processor.
std::map<std::uint64_t, Json>& thread_captures() {
  thread_local std::map<std::uint64_t, Json> captures;
  return captures;
}

}  // namespace

MessageProcessor::MessageProcessor(MessageProcessorOptions options)
    : _port(std::move(options.port)),
      _profile(std::move(options.profile)),
      _policy(std::move(options.policy)),
      _owner_address(std::move(options.owner_address)),
      _agent_run(std::move(options.agent_run)),
      _ack_triage(std::move(options.ack_triage)),
      _now(options.now ? std::move(options.now) : std::function<double()>(wall_clock)),
      _log_message(options.log ? std::move(options.log) : std::function<void(const std::string&)>(_log)),
      _commands(std::move(options.commands)),
      _binary_refusal(options.binary_refusal ? std::move(options.binary_refusal)
                                             : std::function<std::optional<std::string>()>(_vardeko_binary_refusal)),
      _unlock_ttl(options.unlock_ttl ? *options.unlock_ttl : _unlock_ttl_seconds()),
      _restart_callback(std::move(options.restart_after_ack)),
      _owner_id(options.owner_id),
      _relock(options.relock ? std::move(options.relock) : RelockMode(default_relock)),
      _imessage_store(std::move(options.imessage_store)),
      _default_node(std::move(options.default_node)),
      _other_commands(std::move(options.other_commands)),
      _instance_id(next_instance_id()) {
  if (!_port) throw ValueError("a message processor needs a channel port");
  // The slug names folders and lane keys, the channel name a state folder.
  auto slug = access::validate_slug(_profile, {.label = "Profile"});
  if (!slug.ok) throw ValueError(slug.message);
  (void)state::channel_dir(_port->name());
  if (_owner_address && !_valid_address(*_owner_address)) {
    throw channels::base::ChannelPolicyError("Invalid owner address");
  }
  if (!_commands) _commands = [this] { return _command_metadata(); };
  _intake = std::move(options.intake);
  _restore_unlocks();
}

Json MessageProcessor::_request_classify_raw() const {
  auto& captures = thread_captures();
  auto slot = captures.find(_instance_id);
  return slot == captures.end() ? nullptr : slot->second;
}

void MessageProcessor::_request_classify_raw(Json raw) { thread_captures()[_instance_id] = std::move(raw); }

void _log(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  // ISO 8601 writes the offset with a colon: +01:00.
  std::string text = stamp;
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  // One write per line, so lines of threads that log at once do not interleave.
  std::string line = "[vardeko] " + text + " " + bot_credentials::redact(message) + "\n";
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

// --- lanes, sending and logging ------------------------------------------------------

std::string MessageProcessor::relock(std::string_view event) const { return _relock(event, _profile); }

bool MessageProcessor::is_port(std::string_view name) const { return _port->name() == name; }

bool MessageProcessor::safe_secret_entry() const { return _port->capabilities().safe_chat_secret_entry; }

LaneKey MessageProcessor::_namespace_lane(LaneKey lane) const {
  if (!is_port("telegram")) lane.channel = _port->name();
  return lane;
}

void MessageProcessor::_log_event(const std::string& text) {
  std::string line = text;
  if (!is_port("telegram")) {
    std::string_view rest = text;
    std::string lead = _profile + " ";
    if (rest.substr(0, lead.size()) == lead) rest.remove_prefix(lead.size());
    std::string_view name = "processor event";
    for (auto event : LOG_EVENTS()) {
      if (rest.substr(0, event.size()) == event) {
        name = event;
        break;
      }
    }
    line = _profile + " " + std::string(name);
  }
  _log_message(line);
}

std::string MessageProcessor::_lock_prompt() const {
  if (is_port("imessage")) return std::string(IMESSAGE_LOCK_PROMPT);
  if (!safe_secret_entry()) return std::string(NO_SECRET_ENTRY_TEXT);
  return LOCK_PROMPT_TEXT();
}

std::string MessageProcessor::_secret_entry_refusal(const AuthContext& ctx) {
  _send(ctx, is_port("imessage") ? std::string(IMESSAGE_LOCK_PROMPT) : std::string(NO_SECRET_ENTRY_TEXT));
  return "command:pw:unsupported";
}

std::string MessageProcessor::_command_name(std::string_view text) {
  if (text.empty() || text[0] != '/') return "";
  auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return "";
  auto end = text.find_first_of(WHITESPACE, first);
  std::string word = lower_ascii(std::string(text.substr(first, end == std::string_view::npos ? end : end - first)));
  word.erase(0, word.find_first_not_of('/') == std::string::npos ? word.size() : word.find_first_not_of('/'));
  if (auto at = word.find('@'); at != std::string::npos) word.erase(at);
  while (!word.empty() && word.back() == '/') word.pop_back();
  return word;
}

// --- lane unlock state -----------------------------------------------------------------

MessageProcessor::UnlockMap::iterator MessageProcessor::find(UnlockMap& map, const LaneKey& lane) {
  return std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == lane; });
}

bool MessageProcessor::_passcode_gate_enabled() const { return passcode::is_configured(); }

bool MessageProcessor::_lane_unlocked(const AuthContext& ctx) {
  if (!_passcode_gate_enabled()) return true;
  if (is_port("imessage")) {
    if (!_imessage_store) return false;
    return _imessage_store->status(user_text(ctx.user_id), ctx.profile, _now()).unlocked;
  }
  LaneKey lane = _current_lane(ctx);
  // The revision is read before the map is locked: it is file work.
  auto current_revision = unlock_store::revision();
  std::lock_guard guard(_unlocked_mutex);
  auto entry = find(_unlocked, lane);
  if (entry == _unlocked.end()) return false;
  // An unlock proved under another passcode ends once the passcode changes.
  if (entry->second.expires_at <= _now() || entry->second.revision != current_revision) {
    _unlocked.erase(entry);
    return false;
  }
  return true;
}

bool MessageProcessor::_unlock_current_lane(const AuthContext& ctx, std::optional<std::string> revision) {
  double expires_at = _now() + static_cast<double>(_unlock_ttl);
  if (!revision) revision = unlock_store::revision();
  LaneKey lane = _current_lane(ctx);
  {
    std::lock_guard guard(_unlocked_mutex);
    auto entry = find(_unlocked, lane);
    if (entry != _unlocked.end()) {
      entry->second = {expires_at, revision};
    } else {
      _unlocked.emplace_back(lane, UnlockEntry{expires_at, revision});
    }
  }
  return _persist_unlocks();
}

std::optional<bool> MessageProcessor::_lock_current_lane(const AuthContext& ctx) {
  if (is_port("imessage")) {
    std::string person = user_text(ctx.user_id);
    return _imessage_unlock_operation([&](auto& store) { store.lock(person, ctx.profile); });
  }
  LaneKey lane = _current_lane(ctx);
  {
    std::lock_guard guard(_unlocked_mutex);
    auto entry = find(_unlocked, lane);
    if (entry != _unlocked.end()) _unlocked.erase(entry);
  }
  // The lock holds in this processor either way; a lock that is not on disk
  // would come back unlocked after a restart, so the caller must know.
  if (!_persist_unlocks()) return false;
  return std::nullopt;
}

bool MessageProcessor::carry(const LaneKey& from, const LaneKey& to) {
  {
    std::lock_guard guard(_unlocked_mutex);
    auto old_entry = find(_unlocked, from);
    if (old_entry == _unlocked.end()) return true;
    if (old_entry->second.expires_at <= _now()) {
      _unlocked.erase(old_entry);
      return true;
    }
    UnlockEntry carried = old_entry->second;
    auto new_entry = find(_unlocked, to);
    if (new_entry == _unlocked.end()) {
      _unlocked.emplace_back(to, carried);
    } else if (carried.expires_at > new_entry->second.expires_at) {
      new_entry->second = carried;
    }
  }
  _awaiting.erase(to);
  return _persist_unlocks();
}

bool MessageProcessor::_carry_unlock_between_harnesses(const AuthContext& ctx, std::string_view from_harness,
                                                       std::string_view to_harness) {
  if (is_port("imessage")) return true;
  if (!_passcode_gate_enabled()) return true;
  return carry(_current_lane(ctx, std::nullopt, std::string(from_harness)),
               _current_lane(ctx, std::nullopt, std::string(to_harness)));
}

bool MessageProcessor::_carry_unlock_between_nodes(const AuthContext& ctx, std::string_view from_node,
                                                   std::string_view to_node) {
  if (is_port("imessage")) {
    if (from_node != to_node && relock("node-switch") == "on") return _lock_current_lane(ctx).value_or(true);
    return true;
  }
  if (!_passcode_gate_enabled()) return true;
  if (relock("node-switch") == "on") return true;
  return carry(_current_lane(ctx, std::string(from_node)), _current_lane(ctx, std::string(to_node)));
}

bool MessageProcessor::_carry_unlock_between_threads(const AuthContext& ctx, std::string_view from_thread,
                                                     std::string_view to_thread) {
  if (is_port("imessage")) {
    if (from_thread != to_thread && relock("thread-switch") == "on") return _lock_current_lane(ctx).value_or(true);
    return true;
  }
  if (!_passcode_gate_enabled()) return true;
  if (relock("thread-switch") == "on") return true;
  return carry(_current_lane(ctx, std::nullopt, std::nullopt, std::string(from_thread)),
               _current_lane(ctx, std::nullopt, std::nullopt, std::string(to_thread)));
}

bool MessageProcessor::_persist_unlocks() {
  UnlockMap copy;
  {
    std::lock_guard guard(_unlocked_mutex);
    copy = _unlocked;
  }
  double now = _now();
  std::vector<nlohmann::ordered_json> lanes;
  for (const auto& [lane, entry] : copy) {
    if (entry.expires_at <= now) continue;
    nlohmann::ordered_json record;
    record["profile"] = lane.profile;
    if (const auto* number = std::get_if<long long>(&lane.user_id)) {
      record["user_id"] = *number;
    } else {
      record["user_id"] = std::get<std::string>(lane.user_id);
    }
    record["node"] = lane.node;
    record["thread"] = lane.thread;
    record["harness"] = lane.harness;
    record["expires_at"] = entry.expires_at;
    lanes.push_back(std::move(record));
  }
  try {
    state::replace_unlocks_for_profile(_profile, lanes, _port->name());
  } catch (const OSError& error) {
    _log_event(_profile + " unlock persist failed: " + error.what());
    return false;
  }
  return true;
}

void MessageProcessor::_restore_unlocks() {
  if (is_port("imessage")) {
    _imessage_unlock_operation([&](auto& store) { store.restart(_profile); });
    return;
  }
  if (relock("restart") != "off") return;
  double now = _now();
  // Saved unlocks do not record their passcode; they count under the one in
  // place now and end when it changes.
  auto revision = unlock_store::revision();
  std::lock_guard guard(_unlocked_mutex);
  for (const auto& record : state::load_unlocks(_port->name())) {
    double expires_at = record.at("expires_at").get<double>();
    if (expires_at <= now || record.at("profile").get<std::string>() != _profile) continue;
    LaneKey lane{.profile = record.at("profile").get<std::string>(),
                 .node = record.at("node").get<std::string>(),
                 .thread = record.at("thread").get<std::string>(),
                 .harness = record.at("harness").get<std::string>()};
    const auto& user = record.at("user_id");
    if (user.is_number_integer()) {
      lane.user_id = user.get<long long>();
    } else {
      lane.user_id = user.get<std::string>();
    }
    lane = _namespace_lane(std::move(lane));
    auto entry = find(_unlocked, lane);
    if (entry != _unlocked.end()) {
      entry->second = {expires_at, revision};
    } else {
      _unlocked.emplace_back(lane, UnlockEntry{expires_at, revision});
    }
  }
}

std::string MessageProcessor::_unlocked_notice() const {
  return "\xF0\x9F\x94\x93 **Unlocked** for " + _humanize_ttl(_unlock_ttl) + ".\n\n" +
         (relock("new") == "on" ? "`/new` or `/lock`" : "`/lock`") + " will lock it again.";
}

bool MessageProcessor::_imessage_unlock_operation(
    const std::function<void(channels::imessage_unlock::UnlockStore&)>& operation) {
  if (!_imessage_store) return true;  // no store file: nothing to grant or withdraw
  try {
    operation(*_imessage_store);
    return true;
  } catch (const unlock_store::UnlockError&) {
    _log_event("iMessage unlock state failed: UnlockError");
  } catch (const OSError& error) {
    _log_event("iMessage unlock state failed: " + std::string(os_error_kind(error.error_number())));
  }
  return false;
}

// --- unlock attempts, lockout and commands -----------------------------------------

void MessageProcessor::_arm_awaiting(const AuthContext& ctx) {
  if (!safe_secret_entry()) return;
  _awaiting[_current_lane(ctx)] = _now();
}

void MessageProcessor::_disarm_awaiting(const AuthContext& ctx) { _awaiting.erase(_current_lane(ctx)); }

std::string MessageProcessor::_awaiting_state(const AuthContext& ctx) {
  if (!_passcode_gate_enabled()) return "off";
  auto entry = _awaiting.find(_current_lane(ctx));
  if (entry == _awaiting.end()) return "off";
  if (entry->second + static_cast<double>(AWAITING_TTL_SECONDS) <= _now()) {
    _awaiting.erase(entry);
    return "expired";
  }
  return "armed";
}

void MessageProcessor::_notify_locked(const AuthContext& ctx) {
  if (!_passcode_gate_enabled() || _lane_unlocked(ctx)) return;
  _send(ctx, _lock_prompt());
  _arm_awaiting(ctx);
}

FailureKey MessageProcessor::_unlock_failure_key(const AuthContext& ctx) const {
  FailureKey key{.profile = ctx.profile, .user_id = ctx.user_id};
  if (!is_port("telegram")) key.channel = _port->name();
  return key;
}

void MessageProcessor::_record_unlock_failure(const AuthContext& ctx) {
  UnlockFailure& record = _unlock_failures[_unlock_failure_key(ctx)];
  record.count += 1;
  if (record.count >= UNLOCK_FAILURE_LIMIT) {
    record.lockout_until = _now() + static_cast<double>(UNLOCK_LOCKOUT_SECONDS);
  }
}

bool MessageProcessor::_locked_out(const AuthContext& ctx) {
  auto entry = _unlock_failures.find(_unlock_failure_key(ctx));
  if (entry == _unlock_failures.end()) return false;
  if (entry->second.lockout_until > _now()) return true;
  if (entry->second.lockout_until != 0.0) _unlock_failures.erase(entry);
  return false;
}

void MessageProcessor::_reset_unlock_failures(const AuthContext& ctx) {
  _unlock_failures.erase(_unlock_failure_key(ctx));
}

bool MessageProcessor::_unlock_attempts_on_record(const AuthContext& ctx) {
  if (_locked_out(ctx)) return true;
  return _unlock_failures.count(_unlock_failure_key(ctx)) > 0;
}

bool MessageProcessor::_delete_unlock_message(const InboundMessage& update) {
  if (!_port->capabilities().inbound_delete) return false;
  if (!update.message_id) return false;
  try {
    if (_port->delete_inbound(update)) {
      _log_event(_profile + " unlock_delete=ok");
      return true;
    }
    _log_event(_profile + " unlock_delete=failed: false-result");
  } catch (const channels::base::ChannelError& error) {
    _log_event(_profile + " unlock_delete=failed: " + error.what());
  }
  return false;
}

std::string MessageProcessor::_attempt_unlock(const AuthContext& ctx, const InboundMessage& update,
                                              std::string_view candidate, const AttemptOptions& options) {
  if (!safe_secret_entry()) return _secret_entry_refusal(ctx);
  std::string note = _delete_unlock_message(update) ? "" : std::string(DELETE_FAILED_NOTE);
  if (_locked_out(ctx)) {
    _send(ctx, std::string(LOCKED_OUT_TEXT) + note);
    return options.label_prefix + ":locked-out";
  }
  // Taken before verifying, so the unlock is bound to the passcode it proved.
  auto revision = unlock_store::revision();
  if (!passcode::verify(strip(candidate))) {
    _record_unlock_failure(ctx);
    _send(ctx, std::string(options.bare ? STILL_LOCKED_BARE_TEXT : STILL_LOCKED_TEXT) + note);
    return options.label_prefix + ":failed";
  }
  bool saved = _unlock_current_lane(ctx, revision);
  if (is_port("telegram")) {
    auto expires_at = unlock_expiry(_current_lane(ctx));
    if (expires_at && std::holds_alternative<long long>(ctx.user_id)) {
      long long user = std::get<long long>(ctx.user_id);
      _imessage_unlock_operation(
          [&](auto& store) { store.telegram_verified(user, ctx.profile, *expires_at, revision); });
    }
  }
  _reset_unlock_failures(ctx);
  _disarm_awaiting(ctx);
  if (!saved) {
    _send(ctx, _unlocked_notice() + std::string(UNLOCK_NOT_SAVED_NOTE) + note);
    return options.label_prefix + ":unsaved";
  }
  _send(ctx, _unlocked_notice() + note);
  return options.label_prefix;
}

std::string MessageProcessor::_handle_pw(std::string_view text, const InboundMessage& update,
                                         const AuthContext& ctx) {
  std::string candidate;
  auto word = text.find_first_not_of(WHITESPACE);
  if (word != std::string_view::npos) {
    auto gap = text.find_first_of(WHITESPACE, word);
    if (gap != std::string_view::npos) candidate = strip(text.substr(gap));
  }
  if (!_passcode_gate_enabled()) {
    std::string note;
    if (!candidate.empty() && !_delete_unlock_message(update)) note = DELETE_FAILED_NOTE;
    _send(ctx, std::string(PW_NOT_CONFIGURED_TEXT) + note);
    return "command:pw:not-configured";
  }
  if (!candidate.empty()) return _attempt_unlock(ctx, update, candidate);
  if (_lane_unlocked(ctx)) {
    _send(ctx, UNLOCKED_ALREADY_TEXT);
    return "command:pw:already-unlocked";
  }
  _notify_locked(ctx);
  return "command:pw:prompted";
}

std::string MessageProcessor::_handle_lock(const AuthContext& ctx) {
  if (is_port("telegram") && std::holds_alternative<long long>(ctx.user_id)) {
    long long user = std::get<long long>(ctx.user_id);
    _imessage_unlock_operation([&](auto& store) { store.telegram_lock(user, ctx.profile); });
  }
  if (!_passcode_gate_enabled()) {
    _send(ctx, LOCK_NOT_CONFIGURED_TEXT);
    return "command:lock:not-configured";
  }
  auto locked = _lock_current_lane(ctx);
  if (locked.has_value() && !*locked) {
    _send(ctx, LOCK_NOT_SAVED_TEXT);
    return "command:lock:failed";
  }
  _notify_locked(ctx);
  return "command:lock";
}

std::optional<std::string> MessageProcessor::_passcode_gate(const InboundMessage& update, const AuthContext& ctx) {
  std::string text = strip(update.text.value_or(""));
  std::string command = _command_name(text);
  bool has_attachment = update.attachment.has_value();
  bool safe = safe_secret_entry();
  if (!safe) {
    std::string caption_command = has_attachment ? _command_name(strip(update.caption.value_or(""))) : "";
    if (command == "pw" || command == "unlock" || caption_command == "pw" || caption_command == "unlock") {
      return _secret_entry_refusal(ctx);
    }
  }
  if (command == "pw") return _handle_pw(text, update, ctx);
  std::string note;
  if (command == "unlock") {
    if (!_delete_unlock_message(update)) note = DELETE_FAILED_NOTE;
    if (!_passcode_gate_enabled() || _lane_unlocked(ctx)) {
      if (!note.empty()) _send(ctx, std::string_view(note).substr(1));
      return "dropped:retired-passcode-command";
    }
  }
  if (!_passcode_gate_enabled() || _lane_unlocked(ctx)) return std::nullopt;
  if (is_locked_safe_command(command)) return _handle_command(text, update, ctx);
  std::string state = _awaiting_state(ctx);
  if (safe && state == "armed" && !text.empty() && command.empty() && !has_attachment) {
    return _attempt_unlock(ctx, update, text, {.label_prefix = "unlock", .bare = true});
  }
  if (state == "expired") {
    _send(ctx, std::string(AWAITING_EXPIRED_TEXT) + note);
    return "locked:awaiting-expired";
  }
  _send(ctx, (state == "armed" || !safe ? _lock_prompt() : std::string(LOCKED_TEXT)) + note);
  return "locked";
}

// --- views ---------------------------------------------------------------------------

std::optional<double> MessageProcessor::unlock_expiry(const LaneKey& lane) const {
  std::lock_guard guard(_unlocked_mutex);
  for (const auto& [key, entry] : _unlocked) {
    if (key == lane) return entry.expires_at;
  }
  return std::nullopt;
}

std::vector<LaneKey> MessageProcessor::unlocked_lanes() const {
  std::lock_guard guard(_unlocked_mutex);
  std::vector<LaneKey> lanes;
  for (const auto& entry : _unlocked) lanes.push_back(entry.first);
  return lanes;
}

std::optional<double> MessageProcessor::awaiting_since(const LaneKey& lane) const {
  auto entry = _awaiting.find(lane);
  if (entry == _awaiting.end()) return std::nullopt;
  return entry->second;
}

std::optional<UnlockFailure> MessageProcessor::unlock_failure(const FailureKey& key) const {
  auto entry = _unlock_failures.find(key);
  if (entry == _unlock_failures.end()) return std::nullopt;
  return entry->second;
}

}  // namespace vardeko::processor
