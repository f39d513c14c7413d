// The photo collector as the bot runner starts and stops it.
#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

void MessageProcessor::_ensure_photo_collector() {
  {
    std::lock_guard guard(_photo_lock);
    if (!_photo_collector) {
      _photo_collector = std::make_shared<photo_batches::PhotoBatchCollector>();
      // Made while a received batch is handled: the rest of that batch's
      // album photos must be judged with this one.
      if (_photo_poll_active) _photo_collector->begin_poll();
    }
  }
  _async_harness = true;
  _ensure_harness_worker();
}

void MessageProcessor::shutdown_photos() {
  _photo_events_stop.set();
  std::shared_ptr<photo_batches::PhotoBatchCollector> collector;
  {
    std::lock_guard guard(_photo_lock);
    collector = _photo_collector;
  }
  if (collector) collector->shutdown();
}

}  // namespace vardeko::processor
