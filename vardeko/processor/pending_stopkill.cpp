// Photo-lane services of the photo album commands that /stop and /kill use.
// The photo album commands own them; until they are in place, the lane key
// is made here and cancelling photo work is refused loudly whenever a photo
// collector exists (without one there is nothing to cancel).
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/json_writer.hpp"
#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

std::string MessageProcessor::_photo_lane(const AuthContext& ctx, const std::optional<InboundMessage>& message) const {
  const InboundMessage* source = message ? &*message : (ctx.inbound ? &*ctx.inbound : nullptr);
  nlohmann::ordered_json key = nlohmann::ordered_json::array();
  key.push_back(_profile);
  if (source) {
    key.push_back(source->address.conversation_id);
    key.push_back(source->address.actor_id);
    key.push_back(source->topic_id ? nlohmann::ordered_json(*source->topic_id) : nlohmann::ordered_json());
  } else {
    key.push_back(nullptr);
    key.push_back(nullptr);
    key.push_back(nullptr);
  }
  return platform::json::dumps(key);
}

void MessageProcessor::_cancel_photo_work(const AuthContext&) {
  if (!_photo_collector) return;
  throw std::logic_error("_cancel_photo_work is not in place");
}

}  // namespace vardeko::processor
