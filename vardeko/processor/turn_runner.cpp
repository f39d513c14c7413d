// The queued turn runner: one job's turn from the lane's image trims around
// the turn loop to letting go of the photo batches passed into the turn.
#include <exception>

#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

std::string MessageProcessor::_run_harness_turn(std::string_view text, const AuthContext& ctx, const TurnArgs& args) {
  QueueLaneKey lane = _queue_lane(ctx, args.active, args.thread);
  // A turn without an admission runs with none: the empty snapshot and none
  // admit the same thing, nothing.
  auto release_batches = [this, &lane] {
    std::vector<std::shared_ptr<photo_batches::PhotoBatch>> batches;
    {
      std::lock_guard guard(_turn_lock);
      auto found = _photo_live.find(lane);
      if (found != _photo_live.end()) {
        batches = std::move(found->second);
        _photo_live.erase(found);
      }
    }
    // Outside the turn lock: release takes the collector's own lock.
    for (const auto& batch : batches) {
      if (_photo_collector) _photo_collector->release(*batch);
    }
  };
  std::string label;
  try {
    label = _run_harness_turn_inner(text, ctx, args);
  } catch (...) {
    release_batches();
    throw;
  }
  release_batches();
  return label;
}

std::string MessageProcessor::_run_harness_turn_inner(std::string_view text, const AuthContext& ctx,
                                                      const TurnArgs& args) {
  std::string working_dir = args.working_dir.value_or("");
  _trim_lane_images(ctx, args.active, args.harness, args.thread, working_dir);
  std::string label;
  try {
    label = _harness_turn_loop(text, ctx, args);
  } catch (...) {
    _trim_lane_images(ctx, args.active, args.harness, args.thread, working_dir);
    throw;
  }
  _trim_lane_images(ctx, args.active, args.harness, args.thread, working_dir);
  return label;
}

}  // namespace vardeko::processor
