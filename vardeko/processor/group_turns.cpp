// Group turns: one agent turn of a group's own conversation over its
// remembered lines, replied into the group under its newest human message;
// and the two chat commands that control groups, /chime and /group.
#include <algorithm>
#include <charconv>
#include <climits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/groups.hpp"
#include "vardeko/access/reach.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/group_chime.hpp"
#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view CHIME_DM = "Chime is for a group chat.";
constexpr std::string_view CHIME_USAGE = ". Use `/chime off`, `quiet`, or `normal`.";
constexpr std::string_view CHIME_FORBIDDEN = "\xE2\x9B\x94 Changing `/chime` is owner-only.";
constexpr std::string_view WARNING = "\xE2\x9A\xA0\xEF\xB8\x8F ";
constexpr std::string_view GROUP_FORBIDDEN = "\xE2\x9B\x94 `/group` is owner-only.";
constexpr std::string_view NO_GROUPS = "No groups yet. Add one with `vardeko group add`.";

// A registry field as stored: a text as it is, anything else as JSON, nothing
// for a missing or null value.
std::string field_text(const OrderedJson& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string member_field(const OrderedJson& record, std::string_view key) {
  if (!record.is_object()) return "";
  auto it = record.find(std::string(key));
  return it == record.end() ? "" : field_text(*it);
}

long long chat_order(const std::string& key) {
  long long value = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  return error == std::errc() && end == key.data() + key.size() ? value : LLONG_MAX;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::u32string points = platform::utf8::decode(text);
  std::u32string word;
  for (char32_t point : points) {
    if (platform::unicode::is_space(point)) {
      if (!word.empty()) words.push_back(platform::utf8::encode(word));
      word.clear();
    } else {
      word.push_back(point);
    }
  }
  if (!word.empty()) words.push_back(platform::utf8::encode(word));
  return words;
}

}  // namespace

std::string MessageProcessor::_spawn_group(const AuthContext& ctx, const SpawnGroupOptions& options) {
  if (!ctx.group_chat_id) return "chime:silent";
  // The whole admission of the turn sees one set of bot settings.
  bot_settings::TurnSnapshot snapshot;
  return _spawn_group_body(ctx, options);
}

std::string MessageProcessor::_spawn_group_body(const AuthContext& ctx, const SpawnGroupOptions& options) {
  const long long chat = *ctx.group_chat_id;
  std::vector<GroupLine> lines;
  {
    std::lock_guard hold(_group_lock);
    if (auto it = _group_lines.find(chat); it != _group_lines.end()) lines = it->second;
    const double now = _group_clock->monotonic();
    if (!options.forced) _group_speaks[chat].push_back(now);
    _group_last_role[chat] = "agent";
    _group_spoke_at[chat] = now;
  }
  // A burst still waiting for its quiet period is part of this turn already.
  _cancel_group_timer(chat);

  std::map<long long, std::string> labels;
  std::vector<group_chime::Row> rows;
  for (const auto& line : lines) {
    rows.push_back({.sender_id = line.sender_id, .text = line.text, .is_agent = line.is_agent});
    if (!line.is_agent && line.sender_id > 0 && !labels.contains(line.sender_id)) {
      labels[line.sender_id] = _member_label(line.sender_id);
    }
  }
  std::optional<std::string> reply_to;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->is_agent && it->message_id && !it->message_id->empty()) {
      reply_to = it->message_id;
      break;
    }
  }
  AuthContext turn = ctx;
  turn.reply_to_message_id = reply_to;
  turn.group_note = !options.note.empty() ? options.note : group_chime::posture_note(options.posture);
  return _answer(group_chime::local_transcript(rows, labels), turn);
}

std::string MessageProcessor::_handle_chime(std::string_view text, const AuthContext& ctx) {
  if (!ctx.group_chat_id) {
    _send(ctx, CHIME_DM);
    return "command:chime:dm";
  }
  const long long chat = *ctx.group_chat_id;
  std::vector<std::string> words = words_of(text);
  const std::string mode = words.size() > 1 ? platform::unicode::lower(words[1]) : "";
  if (std::find(group_chime::CHIME_MODES.begin(), group_chime::CHIME_MODES.end(), mode) !=
      group_chime::CHIME_MODES.end()) {
    // The chime mode is part of the group's registration: changing it takes
    // the same right as every other change of a group, the bot's owner.
    // A group context speaks for the whole group, so the sender's own grant
    // decides.
    std::optional<AuthContext> sender;
    if (ctx.sender_id && *ctx.sender_id > 0) {
      sender = access::authorize({.chat_type = "private", .chat_id = ctx.sender_id, .from_id = ctx.sender_id},
                                 _bound_owner_id(), {.profile = ctx.profile});
    }
    if (!sender || !access::can_manage(*sender)) {
      _send(ctx, CHIME_FORBIDDEN);
      return "command:chime:forbidden";
    }
    access::Result result = access::set_group_chime(chat, mode, {.profile = ctx.profile});
    if (result.ok) {
      _send(ctx, "Chime is **" + mode + "**.");
    } else {
      _send(ctx, std::string(WARNING) + result.message);
    }
    return "command:chime";
  }
  std::string current = "normal";
  if (std::optional<OrderedJson> grant = access::group_grant(chat, {.profile = ctx.profile})) {
    std::string stored = member_field(*grant, "chime");
    if (!stored.empty()) current = stored;
  }
  _send(ctx, "Chime is **" + current + "**" + std::string(CHIME_USAGE));
  return "command:chime";
}

std::string MessageProcessor::_handle_group_list(const AuthContext& ctx) {
  if (ctx.group_chat_id) return "dropped:group-command";
  if (!access::can_manage(ctx)) {
    _send(ctx, GROUP_FORBIDDEN);
    return "command:group:forbidden";
  }
  OrderedJson groups = access::list_groups({.profile = ctx.profile});
  if (!groups.is_object() || groups.empty()) {
    _send(ctx, NO_GROUPS);
    return "command:group";
  }
  std::vector<std::string> ids;
  for (const auto& [key, record] : groups.items()) ids.push_back(key);
  std::stable_sort(ids.begin(), ids.end(),
                   [](const std::string& a, const std::string& b) { return chat_order(a) < chat_order(b); });
  std::string text = "Groups:";
  for (const std::string& id : ids) {
    const OrderedJson& record = groups[id];
    std::string members;
    if (record.is_object() && record.contains("members") && record["members"].is_array()) {
      for (const auto& member : record["members"]) {
        if (!members.empty()) members += ", ";
        members += field_text(member);
      }
    }
    text += "\n`" + id + "` " + member_field(record, "label") + " chime=" + member_field(record, "chime") +
            " node=" + member_field(record, "node") + " members=" + members;
  }
  _send(ctx, text);
  return "command:group";
}

}  // namespace vardeko::processor
