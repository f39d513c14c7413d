#include "vardeko/inflight.hpp"

#include <exception>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::inflight {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The actor-id check of the state store, for a value that must be text.
void check_text_id(const std::optional<std::string>& value) {
  if (!value) throw ValueError("Channel actor id must be a non-empty string");
  state::encode_component(*value);
}

bool non_empty_text(const json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

fs::path _path(std::string_view profile, std::string_view channel) {
  return state::profile_dir(profile, channel) / "inflight.json";
}

void mark(std::string_view profile, const state::UserId& user_id, std::string_view node, std::string_view thread,
          const MarkOptions& options) {
  nlohmann::ordered_json doc;
  if (const auto* n = std::get_if<long long>(&user_id)) {
    doc["user_id"] = *n;
  } else {
    doc["user_id"] = std::get<std::string>(user_id);
  }
  doc["node"] = std::string(node);
  doc["thread"] = std::string(thread);
  if (options.channel != "telegram") {
    const auto* text = std::get_if<std::string>(&user_id);
    check_text_id(text ? std::optional<std::string>(*text) : std::nullopt);
    check_text_id(options.conversation_id);
    if (options.conversation_kind != "private") throw ValueError(std::string(PRIVATE_ONLY_MESSAGE));
    doc["conversation_id"] = *options.conversation_id;
    doc["conversation_kind"] = options.conversation_kind;
  }
  fs::path path = _path(profile, options.channel);
  std::string text = platform::json::dumps(doc);
  try {
    state::_atomic_write(path, text);
  } catch (const OSError&) {
    // The turn runs on without a marker (or with the previous one).
  } catch (const fs::filesystem_error&) {
  }
}

void clear(std::string_view profile, std::string_view channel) {
  fs::path path = _path(profile, channel);
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<InterruptedTurn> take(std::string_view profile, std::string_view channel) {
  fs::path path = _path(profile, channel);
  std::optional<std::string> text;
  try {
    text = platform::files::read_file(path);
  } catch (const std::exception&) {
    text.reset();
  }
  json doc = text ? json::parse(*text, nullptr, /*allow_exceptions=*/false) : json(json::value_t::discarded);
  // Consumed before it is judged: a marker that turns out unusable must not
  // be offered again at the next start.
  clear(profile, channel);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

  const json* user = member(doc, "user_id");
  const json* node = member(doc, "node");
  const json* thread = member(doc, "thread");
  InterruptedTurn turn;
  if (channel == "telegram") {
    if (user == nullptr || !user->is_number_integer() || user->get<long long>() <= 0) return std::nullopt;
    turn.user_id = user->get<long long>();
  } else {
    const json* conversation = member(doc, "conversation_id");
    const json* kind = member(doc, "conversation_kind");
    if (!non_empty_text(user) || !non_empty_text(conversation) || kind == nullptr || !kind->is_string() ||
        kind->get_ref<const std::string&>() != "private") {
      return std::nullopt;
    }
    turn.user_id = user->get<std::string>();
    turn.conversation_id = conversation->get<std::string>();
  }
  if (!non_empty_text(node)) return std::nullopt;
  turn.node = node->get<std::string>();
  turn.thread = non_empty_text(thread) ? thread->get<std::string>() : "default";
  return turn;
}

}  // namespace vardeko::inflight
