#include "vardeko/agent/stream_terminal.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "vardeko/agent/stream_util.hpp"
#include "vardeko/orv_completion.hpp"

namespace vardeko::agent {

using namespace stream_util;

namespace {


bool is_codex_terminal(std::string_view type) { return type == "turn.completed" || type == "turn.failed"; }

std::string type_of(const Json* event) {
  const Json* type = event ? get(*event, "type") : nullptr;
  return is_text(type) ? type->get<std::string>() : "";
}

bool is_orv_completion(const Event& event) {
  return text_is(get(event, "vardeko_harness"), "orv") || has(event, "finishReason") || has(event, "reply");
}

}  // namespace

void LineQueue::put(LineItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  arrived_.notify_one();
}

std::optional<LineItem> LineQueue::get(double timeout_s) {
  std::unique_lock lock(mutex_);
  auto wait = std::chrono::duration<double>(std::max(0.0, timeout_s));
  if (!arrived_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
  LineItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

std::optional<LineItem> LineQueue::get_nowait() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  LineItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool _is_final_event(const Event& event) {
  const Json* type = get(event, "type");
  for (const char* final_type : {"result", "turn.completed", "turn.failed", "turn.error", "end"}) {
    if (text_is(type, final_type)) return true;
  }
  return false;
}

bool _is_successful_terminal(const Event& event) {
  const Json* type = get(event, "type");
  if (text_is(type, "end")) return true;
  if (text_is(type, "turn.completed")) return is_orv_completion(event) ? orv_completion::terminal_ok(event) : true;
  if (text_is(type, "result")) return is_empty(get(event, "is_error"));
  if (text_is(type, "opencode.completed")) return is_given(get(event, "vardeko_ok"));
  return false;
}

bool _effectful_item(const Event& event) {
  const Json* type = get(event, "type");
  if (!text_is(type, "item.started") && !text_is(type, "item.completed")) return false;
  const Json* item = get(event, "item");
  if (!is_mapping(item)) return false;
  const Json* item_type = get(*item, "type");
  for (std::string_view effectful : EFFECTFUL_ITEM_TYPES()) {
    if (text_is(item_type, effectful)) return true;
  }
  return false;
}

std::string _turn_failed_message(const Event& event) {
  const Json* error = get(event, "error");
  if (is_mapping(error)) {
    const Json* message = get(*error, "message");
    return is_empty(message) ? "" : text_form(message);
  }
  if (is_text(error)) return error->get<std::string>();
  return "";
}

bool _is_capacity_event(const Event& event) {
  std::string message = strip(_turn_failed_message(event));
  if (starts_with(message, CAPACITY_SENTENCE)) return true;
  return contains(lower(message), "server_overloaded");
}

std::optional<std::string> _codex_turn_kind(const Event* event) {
  if (!is_mapping(event)) return std::nullopt;
  if (is_given(get(*event, "vardeko_conflict"))) return "uncertain";
  if (!text_is(get(*event, "type"), "turn.failed")) return std::nullopt;
  return _is_capacity_event(*event) ? "model_capacity" : "generic_failure";
}

std::string _codex_work(const Outcome& outcome) {
  if (outcome.effectful || outcome.saw_tools) return "started";
  if (is_mapping(outcome.result_event.get()) && is_codex_terminal(type_of(outcome.result_event.get()))) {
    return "not_started";
  }
  return "unknown";
}

Event _without_child_orv_stamps(const Event& event) {
  Event copy = Event::object();
  if (!event.is_object()) return copy;
  for (auto it = event.begin(); it != event.end(); ++it) {
    if (it.key() == "vardeko_harness" || starts_with(it.key(), "vardeko_orv_")) continue;
    copy[it.key()] = it.value();
  }
  return copy;
}

Event _without_bridge_keys(const Event& event) {
  Event copy = Event::object();
  if (!event.is_object()) return copy;
  for (auto it = event.begin(); it != event.end(); ++it) {
    if (starts_with(it.key(), "vardeko_")) continue;
    copy[it.key()] = it.value();
  }
  return copy;
}

std::shared_ptr<const Event> _merge_late_codex_terminals(std::shared_ptr<const Event> result_event,
                                                         LineQueue& lines) {
  std::vector<std::string> seen;
  auto seen_type = [&](const std::string& type) { return std::find(seen.begin(), seen.end(), type) != seen.end(); };
  if (is_mapping(result_event.get()) && is_codex_terminal(type_of(result_event.get()))) {
    seen.push_back(type_of(result_event.get()));
  }
  while (auto item = lines.get_nowait()) {
    const std::string* line = std::get_if<std::string>(&*item);
    if (!line) continue;  // the end marker; lines after it are still read
    std::optional<Event> late = _safe_json(*line);
    if (!late) continue;
    std::string type = type_of(&*late);
    if (!is_codex_terminal(type) || seen_type(type)) continue;
    seen.push_back(type);
    if (!result_event) {
      // The child wrote this line; keys of the bridge's own in it are not
      // the bridge's word (a "vardeko_reply" would become the reply).
      result_event = std::make_shared<const Event>(_without_bridge_keys(*late));
    } else if (type == "turn.failed" && result_event->is_object()) {
      auto marked = std::make_shared<Event>(*result_event);
      const Json* error = get(*late, "error");
      (*marked)["vardeko_failed_error"] = error ? *error : Json(nullptr);
      result_event = std::move(marked);
    }
  }
  if (seen_type("turn.completed") && seen_type("turn.failed") && is_mapping(result_event.get())) {
    auto marked = std::make_shared<Event>(*result_event);
    (*marked)["vardeko_conflict"] = true;
    return marked;
  }
  return result_event;
}

}  // namespace vardeko::agent
