// The quick-acknowledgement lane memory: per lane whether the last message
// got a quick answer and what it said, and per lane and harness which
// context and session-size warnings it has had. In memory only: a restart
// of the bridge forgets it.
#include "vardeko/config/turns.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/turns_ack.hpp"

namespace vardeko::processor {
namespace {

// Whether `key` belongs to the lane of `prefix` (all but the harness).
bool same_lane(const LaneKey& key, const LaneKey& prefix) {
  return key.channel == prefix.channel && key.profile == prefix.profile && key.user_id == prefix.user_id &&
         key.node == prefix.node && key.thread == prefix.thread;
}

template <typename Map>
void erase_lane(Map& map, const LaneKey& prefix) {
  std::vector<LaneKey> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  for (const auto& key : keys) {
    if (same_lane(key, prefix)) map.erase(key);
  }
}

}  // namespace

LaneKey MessageProcessor::_cheap_key(const AuthContext& ctx, std::string_view node,
                                     const std::optional<std::string>& thread) const {
  return _namespace_lane(LaneKey{.profile = ctx.profile,
                                 .user_id = ctx.user_id,
                                 .node = std::string(node),
                                 .thread = thread && !thread->empty() ? *thread : std::string(access::DEFAULT_THREAD)});
}

LaneKey MessageProcessor::_mark_key(const AuthContext& ctx, std::string_view node,
                                    const std::optional<std::string>& thread, std::string_view harness) const {
  LaneKey key = _cheap_key(ctx, node, thread);
  key.harness = std::string(harness);
  return key;
}

bool MessageProcessor::last_cheap(const LaneKey& cheap_key) const {
  std::lock_guard guard(_lane_memory_lock);
  auto found = _last_cheap.find(cheap_key);
  return found != _last_cheap.end() && found->second;
}

void MessageProcessor::set_last_cheap(const LaneKey& cheap_key, bool cheap) {
  std::lock_guard guard(_lane_memory_lock);
  _last_cheap[cheap_key] = cheap;
}

std::string MessageProcessor::last_owner(const LaneKey& cheap_key) const {
  std::lock_guard guard(_lane_memory_lock);
  auto found = _last_owner.find(cheap_key);
  return found == _last_owner.end() ? std::string() : found->second;
}

void MessageProcessor::set_last_owner(const LaneKey& cheap_key, std::string text) {
  std::lock_guard guard(_lane_memory_lock);
  _last_owner[cheap_key] = std::move(text);
}

std::optional<ack::Marks> MessageProcessor::context_marks(const LaneKey& mark_key) const {
  std::lock_guard guard(_lane_memory_lock);
  auto found = _context_marks.find(mark_key);
  if (found == _context_marks.end()) return std::nullopt;
  return found->second;
}

std::optional<ack::Marks> MessageProcessor::size_marks(const LaneKey& mark_key) const {
  std::lock_guard guard(_lane_memory_lock);
  auto found = _size_marks.find(mark_key);
  if (found == _size_marks.end()) return std::nullopt;
  return found->second;
}

void MessageProcessor::_clear_concierge_lane(const AuthContext& ctx, std::string_view node,
                                             const std::optional<std::string>& thread,
                                             const std::optional<std::string>& harness) {
  LaneKey cheap = _cheap_key(ctx, node, thread);
  std::lock_guard guard(_lane_memory_lock);
  _last_cheap.erase(cheap);
  _last_owner.erase(cheap);
  if (harness && !harness->empty()) {
    LaneKey mark = cheap;
    mark.harness = *harness;
    _context_marks.erase(mark);
    _size_marks.erase(mark);
    return;
  }
  erase_lane(_context_marks, cheap);
  erase_lane(_size_marks, cheap);
}

bool MessageProcessor::_ack_context_active(const AuthContext& ctx) {
  if (!config::turn_features().ACK_CONTEXT_ENABLED) return false;
  return state::current_ack_mode(ctx.principal ? &*ctx.principal : nullptr) == "on";
}

}  // namespace vardeko::processor

namespace vardeko::processor {

bool MessageProcessor::_last_cheap_for(const AuthContext& ctx, std::string_view node, const std::string& thread) {
  return last_cheap(_cheap_key(ctx, node, thread));
}

void MessageProcessor::_set_last_cheap(const AuthContext& ctx, std::string_view node, const std::string& thread,
                                       bool cheap) {
  set_last_cheap(_cheap_key(ctx, node, thread), cheap);
}

std::string MessageProcessor::_last_owner_for(const AuthContext& ctx, std::string_view node,
                                              const std::string& thread) {
  return last_owner(_cheap_key(ctx, node, thread));
}

void MessageProcessor::_set_last_owner(const AuthContext& ctx, std::string_view node, const std::string& thread,
                                       const std::string& text) {
  set_last_owner(_cheap_key(ctx, node, thread), text);
}

}  // namespace vardeko::processor
