#pragma once
// The photo batch collector as the turn runner needs it: the batches it
// holds, and letting one go once the turn it was passed into has ended.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace vardeko::photo_batches {

// One photo album batch: the files collected for it and the event that stops
// its turn's preparation.
struct PhotoBatch {
  std::string id{};
  std::optional<std::string> album_id{};
  std::vector<std::filesystem::path> files{};
  std::shared_ptr<platform::Event> cancel = std::make_shared<platform::Event>();
  // A reserved batch stays known after its release (its album is still being answered).
  bool reserved = false;
  // The photo lane of the chat, person and topic the batch belongs to.
  std::string lane{};
  // "preparing", "collecting", "ready", "dispatched", "cancelled", "failed", ...
  std::string state{};
  // Where the batch's turn will run: "node", "thread", "harness", ...
  std::map<std::string, std::string> route{};
};

class PhotoBatchCollector {
 public:
  void add(std::shared_ptr<PhotoBatch> batch);
  // Under the collector's lock: a batch it does not hold is ignored; else its
  // cancel event is set, its album counted as handled (late photos of it are
  // recognized), its files removed and the batch forgotten unless reserved.
  void release(const std::string& batch_id);
  void release(const PhotoBatch& batch) { release(batch.id); }

  bool holds(const std::string& batch_id) const;
  bool album_handled(const std::string& album_id) const;
  // Under the collector's lock: the first batch, in the order the batches
  // were added, that `match` accepts; null when none does.
  std::shared_ptr<PhotoBatch> first_batch(const std::function<bool(const PhotoBatch&)>& match) const;
  // Under the collector's lock: every batch of the photo lane that is not yet
  // dispatched, failed or cancelled has its cancel event set and is marked
  // "cancelled".
  void cancel_lane(const std::string& lane);

  // One received poll batch is being handled: album photos that arrive in
  // it are judged together. Polls nest; end_poll never goes below zero and
  // then gives the collector its tick.
  void begin_poll();
  void end_poll();
  int poll_depth() const;
  // Nothing held: no batch is waiting, downloading or being answered.
  bool idle() const;
  // Stops the collector's work: every held batch's cancel event is set.
  void shutdown();

 private:
  mutable std::mutex _lock;
  std::map<std::string, std::shared_ptr<PhotoBatch>> _batches;
  std::vector<std::string> _order;  // batch ids, oldest added first
  std::set<std::string> _handled_albums;
  int _poll_depth = 0;
};

}  // namespace vardeko::photo_batches
