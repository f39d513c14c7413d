// Services the bot runner reads that the group intake and the session
// commands provide; until they are joined in, asking fails loudly.
#include <stdexcept>

#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

bool MessageProcessor::_group_timers_armed() { throw std::logic_error("_group_timers_armed is not in place"); }

std::vector<MessageProcessor::CleanupWorker> MessageProcessor::_cleanup_workers() {
  throw std::logic_error("_cleanup_workers is not in place");
}

}  // namespace vardeko::processor
