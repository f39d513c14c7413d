#include "vardeko/group_chime.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::group_chime {

using Json = nlohmann::ordered_json;

namespace {

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::mutex& decide_lock() {
  static std::mutex lock;
  return lock;
}

RegistryDecide& installed_decide() {
  static RegistryDecide decide;
  return decide;
}

// A number, or a text that reads whole as one; none otherwise.
std::optional<double> as_real(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double number = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return number;
}

double noul(const Json* answer) {
  if (answer == nullptr || !answer->is_object()) return 0.0;
  if (auto it = answer->find("noul"); it != answer->end() && !it->is_null()) return as_real(*it).value_or(0.0);
  if (auto it = answer->find("value"); it != answer->end() && it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  return 0.0;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Why a registry row was not accepted.
std::string row_fail(const Json& row) {
  const Json* outcome = member(row, "outcome");
  if (outcome != nullptr && *outcome == "disabled") return "off";
  const Json* failure = member(row, "failure");
  if (failure != nullptr && failure->is_string() && !failure->get_ref<const std::string&>().empty()) {
    return failure->get<std::string>();
  }
  return "http";
}

Decision silent(std::string reason) { return {.action = "silent", .posture = std::nullopt, .note = "", .reason = std::move(reason)}; }

}  // namespace

std::string posture_note(std::string_view) { return ""; }

std::string trim(std::string_view text) {
  std::u32string points = platform::utf8::decode(text);
  std::size_t start = 0;
  std::size_t stop = points.size();
  while (start < stop && platform::unicode::is_space(points[start])) ++start;
  while (stop > start && platform::unicode::is_space(points[stop - 1])) --stop;
  return platform::utf8::encode(std::u32string_view(points).substr(start, stop - start));
}

std::string slash_name(std::optional<std::string_view> text) {
  if (!text) return "";
  std::u32string points = platform::utf8::decode(trim(*text));
  std::size_t end = 0;
  while (end < points.size() && !platform::unicode::is_space(points[end])) ++end;
  std::u32string word = points.substr(0, end);
  if (word.empty() || word.front() != U'/') return "";
  std::string name = platform::unicode::lower(platform::utf8::encode(word));
  name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
  if (auto at = name.find('@'); at != std::string::npos) name.erase(at);
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

std::string route(std::optional<std::string_view> text, bool mentions, bool reply_to_bot) {
  std::string name = slash_name(text);
  if (!name.empty()) {
    if (among(ALLOWED_COMMANDS, name)) return "command";
    if (among(MANAGEMENT_COMMANDS, name)) return "ignore";
    return "forced";
  }
  if (mentions || reply_to_bot) return "forced";
  if (!text || trim(*text).empty()) return "ignore";
  return "chime";
}

Json alias_recent(const std::vector<Row>& rows, Aliases& aliases) {
  Json recent = Json::array();
  std::size_t first = rows.size() > RECENT_MAX ? rows.size() - RECENT_MAX : 0;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const Row& row = rows[i];
    std::string speaker = "member";
    if (row.is_agent) {
      speaker = "agent";
    } else if (row.sender_id) {
      auto known = aliases.find(*row.sender_id);
      if (known == aliases.end()) {
        long long numbered = std::count_if(aliases.begin(), aliases.end(),
                                           [](const auto& entry) { return entry.second.rfind("member-", 0) == 0; });
        known = aliases.emplace(*row.sender_id, "member-" + std::to_string(numbered + 1)).first;
      }
      speaker = known->second;
    }
    recent.push_back(Json{{"speaker", speaker}, {"text", platform::utf8::prefix(row.text, TEXT_MAX)}});
  }
  return recent;
}

Json qim_state(const Json& recent, long long since_agent_spoke_s, std::string_view agent_name, std::string_view node) {
  return Json{{"recent", recent},
              {"since_agent_spoke_s", since_agent_spoke_s},
              {"agent_name", platform::utf8::prefix(agent_name, 40)},
              {"node", platform::utf8::prefix(node, 64)}};
}

ChimeResult failure(std::string fail) { return {.fail = std::move(fail)}; }

ChimeResult resolve_answers(const Json& answers, bool native) {
  const Json* posture_answer = member(answers, "posture");
  if (posture_answer == nullptr || !posture_answer->is_object()) return failure("parse");
  const Json* choice = member(*posture_answer, "choice");
  if (choice == nullptr || !choice->is_string() || !among(POSTURES, choice->get_ref<const std::string&>())) {
    return failure("parse");
  }
  double confidence = native ? 0.0 : 1.0;
  if (const Json* given = member(*posture_answer, "confidence"); given != nullptr && !given->is_null()) {
    confidence = as_real(*given).value_or(0.0);
  }
  return {.posture = choice->get<std::string>(),
          .confidence = confidence,
          .addressed = noul(member(answers, "addressed")),
          .settling = noul(member(answers, "settling")),
          .fail = std::nullopt};
}

RegistryDecide install_registry_decide(RegistryDecide decide) {
  std::lock_guard guard(decide_lock());
  return std::exchange(installed_decide(), std::move(decide));
}

ChimeResult classify(const Json& state, const ClassifyOptions& options) {
  Json decision;
  try {
    RegistryDecide decide;
    {
      std::lock_guard guard(decide_lock());
      decide = installed_decide();
    }
    if (!decide) throw std::runtime_error("no decision registry runtime in this build");
    const Json empty = Json::object();
    decision = decide({.registry = options.registry,
                       .functions = {std::string(CHIME_FUNCTION)},
                       .state = &state,
                       .deadline_consumer = std::string(DEADLINE_CONSUMER),
                       .node = options.node.empty() ? std::nullopt : std::optional<std::string>(options.node),
                       .partition = options.partition ? options.partition : &empty});
  } catch (const std::exception&) {
    return failure("http");
  }
  const Json* functions = member(decision, "functions");
  const Json* row = functions ? member(*functions, CHIME_FUNCTION) : nullptr;
  if (row == nullptr || !row->is_object()) return failure(row_fail(Json::object()));
  const Json* outcome = member(*row, "outcome");
  if (outcome == nullptr || *outcome != "accepted") return failure(row_fail(*row));
  const Json* answers = member(*row, "answers");
  const Json* provenance = member(*row, "provenance");
  const bool native = provenance != nullptr && (*provenance == "token_scores" || *provenance == "native_distribution");
  return resolve_answers(answers != nullptr && answers->is_object() ? *answers : Json::object(), native);
}

Decision decide(const ChimeResult& result, std::string_view mode, long long waits, long long unprompted,
                bool agent_last) {
  std::string_view effective = among(CHIME_MODES, mode) ? mode : "normal";
  if (effective == "off" || result.fail) return silent(result.fail ? *result.fail : "chime-off");
  if (!result.posture || !among(POSTURES, *result.posture) || !result.confidence) return silent("parse");
  if (*result.confidence < CONFIDENCE_HIGH) return silent("low-confidence");
  std::string posture = *result.posture;
  if (posture == "answer" && result.settling >= NOUL_HIGH) posture = "wait";
  if (effective == "quiet" && posture != "answer") return silent("quiet");
  if (posture == "wait") {
    if (waits < MAX_WAITS) return {.action = "wait", .posture = "wait", .note = "", .reason = "wait"};
    return silent("wait-cap");
  }
  if (posture == "silent") return silent("silent");
  if (agent_last || unprompted >= MAX_UNPROMPTED_PER_HOUR) return silent("cap");
  return {.action = "spawn", .posture = posture, .note = posture_note(posture), .reason = "ok"};
}

std::string local_transcript(const std::vector<Row>& rows, const std::map<long long, std::string>& labels) {
  std::string text = "Group transcript, oldest first:\n";
  if (rows.empty()) {
    text += "(no text)";
  } else {
    std::size_t first = rows.size() > RECENT_MAX ? rows.size() - RECENT_MAX : 0;
    for (std::size_t i = first; i < rows.size(); ++i) {
      const Row& row = rows[i];
      std::string speaker = "member";
      if (row.is_agent) {
        speaker = "assistant";
      } else if (row.sender_id) {
        if (auto label = labels.find(*row.sender_id); label != labels.end()) speaker = label->second;
      }
      if (i > first) text += "\n";
      text += speaker + ": " + platform::utf8::prefix(row.text, TEXT_MAX);
    }
  }
  return text + "\n\nReply to the group.";
}

}  // namespace vardeko::group_chime
