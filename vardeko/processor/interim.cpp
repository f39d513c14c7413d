// The photo album gate belongs to the photo album commands, which this build
// does not carry; nothing here makes photo batches yet, so a batch that
// reaches a job without its gate fails loudly rather than start a turn.
#include <stdexcept>

#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

bool MessageProcessor::_photo_batch_may_start(const std::any&) {
  throw std::logic_error("_photo_batch_may_start is not in place");
}

}  // namespace vardeko::processor
