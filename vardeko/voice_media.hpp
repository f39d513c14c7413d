#pragma once
// Voice-note media: what the rest of the bridge shares with voice delivery.
#include <functional>

#include "platform/clock.hpp"

namespace vardeko::voice_media {

// How a voice delivery is cancelled from another thread: an event that is
// set, or a question answered true. An empty signal never cancels.
struct CancelSignal {
  const platform::Event* event{};
  std::function<bool()> predicate{};
};

// Whether the delivery was cancelled: false without a signal; else the
// event's flag, or the predicate's answer. An error of the predicate passes
// to the caller.
bool _cancelled(const CancelSignal* cancel);

}  // namespace vardeko::voice_media
