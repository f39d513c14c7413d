#include "vardeko/processor/commands.hpp"

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/format/cards.hpp"
#include "vardeko/processor/texts.hpp"

namespace vardeko::processor {

std::string _pw_command_description(std::string_view ttl_text) {
  return "unlock for " + std::string(ttl_text) + " \xE2\x80\x94 send /pw alone and I'll prompt for the passcode";
}

const CommandRows& BOT_COMMANDS() {
  static const CommandRows rows{
      {"pw", _pw_command_description(UNLOCK_TTL_TEXT())},
      {"lock", "lock this Telegram session now"},
      {"harness",
       "show/set harness: claude|codex|opencode|vardeko|grok; /harness claude opus xh sets model + effort too"},
      {"login", "sign the active harness in \xE2\x80\x94 OAuth link over chat; also /login status | cancel"},
      {"logout", "sign the active harness out"},
      {"node", "this node; /node list, /node <name>, /node apex, or /node ~/path/"},
      {"thread", "show/switch named thread for the current node"},
      {"skill", "list or invoke a skill; /skill off to clear"},
      {"new", "start a fresh thread for the current node"},
      {"kill", "end this lane's session and leave no session"},
      {"photos",
       "collect 2\xE2\x80\x93"
       "40 photos into one input: /photos N"},
      {"context", "show context-window use for the active harness"},
      {"chime", "group: off | quiet | normal \xE2\x80\x94 when the bot speaks on its own"},
      {"group", "list allowed groups (owner, in a private chat)"},
      {"status", "this session: daemon, harness, model, context, stream, ack"},
      {"s", "alias for /status"},
      {"session",
       "turns on this folder, or /session <node> for every folder of that node; /session kill <id> \xC2\xB7 "
       "/session prune"},
      {"prune", "report abandoned transcripts; /prune yes deletes only the safe set"},
      {"compact", "compress the active session to free context"},
      {"stop", "stop the running turn now"},
      {"x", "alias for /stop"},
      {"restart", "restart the bridge daemon"},
      {"effort", "show/set reasoning effort; /effort auto lets the assigned decision model pick per turn"},
      {"ef", "alias for /effort \xE2\x80\x94 l m h xh xx auto"},
      {"fanout", "split a prompt into parallel subagent tasks"},
      {"model", "show/set the model; /model opus xh sets effort too"},
      {"provider", "show/set provider; built-in authentication: /provider route <id|off>"},
      {"stream", "verbosity: summary | concise | chatty | full; /stream concise -qim or -decision"},
      {"decision", "decision models for this chat: show, override, inherit, or test"},
      {"timeout", "show/set turn limits: /timeout idle 15m \xC2\xB7 /timeout max 3h"},
      {"ack", "concierge: on | off | model | judge"},
      {"intake", "Qim intake: on | off | auto (rides /effort auto or /model auto)"},
      {"done", "Qim stop extra tools: /done on | off"},
      {"settings", "show or set a saved setting"},
      {"agent_run", "native task: start <agent> <task>; status|cancel|attach|retry <run-id>"},
      {"bot", "change the Telegram display name \xE2\x80\x94 /bot rename <name>"},
      {"name", "change the Telegram display name \xE2\x80\x94 /name <name>"},
      {"pic", "set this bot's Telegram picture \xE2\x80\x94 send /pic with one photo"},
      {"ping", "check I'm alive"},
      {"whoami", "show this chat's id"},
      {"help", "list the commands"},
  };
  return rows;
}

std::string _help_text(std::string_view profile, const HelpOptions& options) {
  std::string name =
      options.display_name ? options.display_name(profile, options.channel) : config::_read_assistant_name(profile);
  const CommandRows& commands = options.commands ? *options.commands : BOT_COMMANDS();
  std::vector<format::Row> rows;
  rows.reserve(commands.size());
  for (const auto& [command, description] : commands) rows.push_back({"`/" + command + "`", description});
  std::string footer = "Message me normally and I'll answer from your document store.\n\nUser guide: [" +
                       std::string(DOCS_URL) + "](" + std::string(DOCS_URL) + ")\nFor agents: [" +
                       std::string(DOCS_AGENTS_URL) + "](" + std::string(DOCS_AGENTS_URL) + ")";
  return format::command_card("I'm " + name, {.rows = std::move(rows),
                                              .headers = std::vector<std::string>{"Command", "What it does"},
                                              .footer = std::move(footer)});
}

namespace {

// The words of `text` split at runs of white space (any Unicode white space).
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto point = platform::utf8::next(text, pos);
    if (point && platform::unicode::is_space(*point)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.append(text.substr(start, pos - start));
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Lower case, with em and en dashes read as hyphens ("—qim" is "-qim").
std::string fold(std::string_view word) {
  std::string lowered = platform::unicode::lower(word);
  std::string out;
  for (std::size_t at = 0; at < lowered.size();) {
    if (lowered.compare(at, 3, "\xE2\x80\x94") == 0 || lowered.compare(at, 3, "\xE2\x80\x93") == 0) {
      out += '-';
      at += 3;
    } else {
      out += lowered[at++];
    }
  }
  return out;
}

}  // namespace

StreamCommand parse_stream_command(std::string_view text) {
  std::vector<std::string> words = split_words(text);
  if (words.size() < 2) return {};
  std::optional<std::string> mode;
  bool flag_seen = false, flag_on = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::string folded = fold(word);
    if (STREAM_QIM_FLAGS().count(folded) != 0) {
      flag_seen = flag_on = true;
      continue;
    }
    // "off" switches the flag off only after a flag word; before one it is
    // the older name of the "summary" mode.
    if (folded == "off" && flag_seen) {
      flag_on = false;
      continue;
    }
    auto canonical = config::normalize_stream_mode(folded);
    if (!canonical || mode) return {.rejected = word};
    mode = std::move(canonical);
  }
  if (mode) return {.mode = std::move(mode), .qim = flag_seen && flag_on};
  return {.qim = flag_on};
}

}  // namespace vardeko::processor
