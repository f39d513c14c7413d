#include "vardeko/voice_media.hpp"

namespace vardeko::voice_media {

bool _cancelled(const CancelSignal* cancel) {
  if (!cancel) return false;
  if (cancel->event) return cancel->event->is_set();
  if (cancel->predicate) return cancel->predicate();
  return false;
}

}  // namespace vardeko::voice_media
