#include "vardeko/orv_completion.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/utf8.hpp"
#include "vardeko/agent/stream_util.hpp"

namespace vardeko::orv_completion {

namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool text_equals(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Each block enters the digest as its UTF-8 size in 8 bytes big-endian, then its bytes.
std::string relay_digest(const std::vector<std::string>& relayed, std::size_t count) {
  std::string input;
  for (std::size_t i = relayed.size() - count; i < relayed.size(); ++i) {
    unsigned long long size = relayed[i].size();
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((size >> shift) & 0xff));
    input += relayed[i];
  }
  return platform::crypto::sha256_hex(input);
}

}  // namespace

bool terminal_ok(const Json& event) {
  if (!text_equals(member(event, "type"), "turn.completed")) return false;
  const Json* finish = member(event, "finishReason");
  if (finish && !finish->is_null() && !text_equals(finish, "end_turn")) return false;
  const Json* status = member(event, "vardeko_completion_status");
  if (status && !text_equals(status, "complete")) return false;
  return true;
}

bool covered_by_relay(const Json& event, std::string_view reply, const std::vector<std::string>& relayed) {
  const Json* proof = member(event, "vardeko_orv_relay_proof");
  if (!proof || !proof->is_object() || relayed.empty()) return false;
  const Json* count_value = member(*proof, "count");
  if (!count_value || !count_value->is_number_integer()) return false;
  long long limit = std::min<long long>(MAX_RELAY_BLOCKS, static_cast<long long>(relayed.size()));
  long long count = 0;
  if (count_value->is_number_unsigned()) {
    auto raw = count_value->get<unsigned long long>();
    if (raw > static_cast<unsigned long long>(limit)) return false;
    count = static_cast<long long>(raw);
  } else {
    count = count_value->get<long long>();
  }
  if (count < 0 || count > limit) return false;
  if (!text_equals(member(*proof, "candidate"), platform::crypto::sha256_hex(reply))) return false;
  return text_equals(member(*proof, "digest"), relay_digest(relayed, static_cast<std::size_t>(count)));
}

}  // namespace vardeko::orv_completion

namespace vardeko::orv_completion {

namespace {

using agent::stream_util::strip;

bool is_exact_integer(const Json* value) { return value && value->is_number_integer(); }

// The tool key of an event, or none: ("block", session, block, tool) for a
// block-addressed event, ("id", uid) otherwise.
std::optional<std::string> tool_key(const Json& event) {
  const Json* block = member(event, "block");
  if (is_exact_integer(block)) {
    if (block->is_number_integer() && !block->is_number_unsigned() && block->get<long long>() < 0) return std::nullopt;
    const Json* session = member(event, "sessionId");
    if (session && !session->is_null() && !session->is_string()) return std::nullopt;
    const Json* tool = member(event, "tool");
    if (!tool || !tool->is_string()) return std::nullopt;
    std::string key = "block\x1f";
    key += session && session->is_string() ? "t" + session->get<std::string>() : std::string("n");
    key += "\x1f" + block->dump() + "\x1f" + tool->get<std::string>();
    return key;
  }
  const Json* uid = nullptr;
  if (text_equals(member(event, "type"), "tool_result")) {
    for (const char* name : {"tool_use_id", "toolUseId", "id"}) {
      const Json* value = member(event, name);
      if (!agent::stream_util::is_empty(value)) {
        uid = value;
        break;
      }
    }
  } else {
    uid = member(event, "id");
  }
  if (!uid || !uid->is_string() || uid->get_ref<const std::string&>().empty()) return std::nullopt;
  return "id\x1f" + uid->get<std::string>();
}

// The byte offset of character `index` of `text` (clamped to its end).
std::size_t byte_offset(std::string_view text, long long index) {
  std::size_t pos = 0;
  for (long long i = 0; i < index && pos < text.size(); ++i) platform::utf8::next(text, pos);
  return pos;
}

long long text_size(const Json* value) {
  return value && value->is_string() ? static_cast<long long>(value->get_ref<const std::string&>().size()) : 0;
}

}  // namespace

void OrvCompletion::set_text(std::string value) {
  text = std::move(value);
  text_chars = static_cast<long long>(platform::utf8::length(text));
}

void OrvCompletion::_clear_text() {
  ++generation;
  covered_to = relay_count = projected_bytes = text_bytes = 0;
  relay_digest_.reset();
  relay_disabled = text_limited = invalid_text = false;
  projected_source.clear();
  set_text("");
}

bool OrvCompletion::_done_matches(const Json& event) const {
  const Json* block = member(event, "block");
  if (is_exact_integer(block)) {
    const Json* session = member(event, "sessionId");
    std::string prefix = "block\x1f";
    prefix += session && session->is_string() ? "t" + session->get<std::string>() : std::string("n");
    prefix += "\x1f" + block->dump() + "\x1f";
    for (const auto& [key, count] : pending) {
      if (key.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
  auto key = tool_key(event);
  if (!key) return false;
  auto it = pending.find(*key);
  return it != pending.end() && it->second != 0;
}

bool OrvCompletion::observe(const Json& event) {
  const Json* type = member(event, "type");
  std::string kind = type && type->is_string() ? type->get<std::string>() : "";
  const Json* delta = member(event, "text");
  if (kind == "text_delta" && delta && delta->is_string()) {
    saw_text = true;
    const std::string& piece = delta->get_ref<const std::string&>();
    if (!platform::utf8::is_valid(piece)) {
      set_text("");
      text_bytes = 0;
      invalid_text = true;
      return false;
    }
    if (text_limited || invalid_text) return true;
    long long size = static_cast<long long>(piece.size());
    if (size > MAX_REPLY_BYTES - text_bytes) {
      set_text("");
      text_limited = true;
      return true;
    }
    text_bytes += size;
    text += piece;
    text_chars += static_cast<long long>(platform::utf8::length(piece));
    return true;
  }
  if (kind == "tool_use" || kind == "tool_use_start") {
    _clear_text();
    saw_tool = true;
    auto key = tool_key(event);
    long long open = 0;
    for (const auto& [name, count] : pending) open += count;
    if (!key || open >= MAX_PENDING_TOOLS) {
      unresolved = true;
    } else {
      ++pending[*key];
    }
    return true;
  }
  if (kind == "tool_use_done") {
    if (_done_matches(event)) return true;
    _clear_text();
    saw_tool = unresolved = true;
    return true;
  }
  if (kind == "tool_result") {
    auto key = tool_key(event);
    auto it = key ? pending.find(*key) : pending.end();
    _clear_text();
    if (it != pending.end() && it->second != 0) {
      if (--it->second == 0) pending.erase(it);
    } else {
      saw_tool = unresolved = true;
    }
    return true;
  }
  if (kind == "steer_injected") {
    _clear_text();
    return true;
  }
  if (kind == "turn_complete") {
    const Json* reason = member(event, "finishReason");
    server_reason = reason && !reason->is_null() ? std::make_shared<const Json>(*reason) : nullptr;
    return true;
  }
  if (kind == "turn.error" || kind == "error" || kind == "turn_error") failed = true;
  return true;
}

void OrvCompletion::rendered(const std::vector<std::optional<Span>>& spans, const std::optional<std::string>& shown,
                             const RenderedOptions& options) {
  std::vector<Span> kept;
  for (const auto& span : spans) {
    if (span && span->generation == generation) kept.push_back(*span);
  }
  if (kept.empty() || relay_disabled) return;
  if (!options.composable) {
    relay_disabled = true;
    return;
  }
  for (const Span& span : kept) {
    if (span.start > covered_to || span.end < span.start) {
      relay_disabled = true;
      return;
    }
    long long from = std::max(span.start, covered_to);
    std::string raw;
    if (span.end > from) {
      std::size_t a = byte_offset(text, from);
      std::size_t b = byte_offset(text, span.end);
      raw = text.substr(a, b - a);
    }
    std::string projected = options.redact ? options.redact(raw) : raw;
    if (static_cast<long long>(projected.size()) > MAX_REPLY_BYTES - projected_bytes) {
      relay_disabled = true;
      return;
    }
    projected_source += projected;
    projected_bytes += static_cast<long long>(projected.size());
    covered_to = std::max(covered_to, span.end);
  }
  if (!shown) return;
  if (!options.emitted || relay_count >= MAX_RELAY_BLOCKS) {
    relay_disabled = true;
    return;
  }
  if (!*options.emitted) return;
  std::string size;
  unsigned long long n = shown->size();
  for (int shift = 56; shift >= 0; shift -= 8) size.push_back(static_cast<char>((n >> shift) & 0xff));
  relay_digest_.update(size);
  relay_digest_.update(*shown);
  ++relay_count;
}

void OrvCompletion::attach_relay_proof(Json& event, const std::function<std::string(std::string_view)>& redact) const {
  if (!event.is_object()) return;
  event.erase("vardeko_orv_relay_proof");
  if (!text_equals(member(event, "vardeko_completion_status"), "complete")) return;
  const Json* candidate = member(event, "vardeko_reply");
  if (!candidate || !candidate->is_string()) return;
  const std::string& reply = candidate->get_ref<const std::string&>();
  if (reply != strip(text) || text.empty() || text_limited || relay_disabled || covered_to != text_chars) return;
  std::string masked = redact ? redact(reply) : reply;
  if (strip(projected_source) != masked) return;
  Json proof = Json::object();
  proof["count"] = relay_count;
  proof["digest"] = relay_digest_.hex_digest();
  proof["candidate"] = platform::crypto::sha256_hex(masked);
  event["vardeko_orv_relay_proof"] = std::move(proof);
}

Json OrvCompletion::finish(const Json& event) const {
  Json copy = event.is_object() ? event : Json::object();
  copy.erase("vardeko_orv_relay_proof");
  const Json* event_reason = member(event, "finishReason");
  // Null counts as no reason at all.
  std::optional<Json> finish_reason;
  if (event_reason) {
    if (!event_reason->is_null()) finish_reason = *event_reason;
  } else if (server_reason) {
    finish_reason = *server_reason;
  }
  if (!member(copy, "finishReason") && server_reason) copy["finishReason"] = *server_reason;
  bool conflict = server_reason && event_reason && finish_reason != std::optional<Json>(*server_reason);

  const Json* reply = member(event, "reply");
  bool reply_text = reply && reply->is_string();
  bool too_long = reply_text && text_size(reply) > MAX_REPLY_BYTES;
  bool reply_invalid = reply_text && !platform::utf8::is_valid(reply->get_ref<const std::string&>());
  if (too_long || reply_invalid) copy["reply"] = "";
  std::string from_event = reply_text && !too_long && !reply_invalid ? strip(reply->get_ref<const std::string&>()) : "";
  std::string candidate = sdk ? from_event : (!saw_text && !saw_tool ? from_event : strip(text));

  auto reason_is = [&](std::string_view value) {
    return finish_reason && finish_reason->is_string() && finish_reason->get_ref<const std::string&>() == value;
  };
  std::string status, reason;
  if (failed || reason_is("error")) {
    status = "failed", reason = "native_error";
  } else if (invalid_text || reply_invalid) {
    status = "incomplete", reason = "invalid_text";
  } else if (sdk && !(event_reason && event_reason->is_string())) {
    status = "incomplete", reason = "missing_finish_reason";
  } else if (text_limited || (too_long && (sdk || !saw_text))) {
    status = "incomplete", reason = "text_limit";
  } else if (conflict) {
    status = "incomplete", reason = "conflicting_stop_reason";
  } else if (!pending.empty() || unresolved) {
    status = "incomplete", reason = "unfinished_tool";
  } else if (reason_is("checkin")) {
    status = "paused", reason = "native_checkin";
  } else if (finish_reason && !reason_is("end_turn")) {
    status = "incomplete", reason = "native_stop";
  } else if (candidate.empty()) {
    status = "incomplete", reason = "missing_closing_reply";
  } else {
    status = "complete", reason = sdk ? "final_assistant" : "closing_round";
  }
  copy["vardeko_harness"] = "orv";
  copy["vardeko_completion_status"] = status;
  copy["vardeko_completion_reason"] = reason;
  copy["vardeko_reply"] = status == "complete" ? candidate : "";
  bool partial = (status == "paused" || status == "incomplete") && !candidate.empty() &&
                 !(sdk && strip(text).empty() && saw_tool) && !text_limited && !invalid_text && !reply_invalid &&
                 !(sdk && too_long) && pending.empty() && !unresolved &&
                 (reason_is("max_tokens") || reason_is("max_turns") || reason_is("checkin"));
  if (partial) copy["vardeko_partial_reply"] = candidate;
  return copy;
}

}  // namespace vardeko::orv_completion
