#pragma once
// The photo batch collector as the turn runner needs it: the batches it
// holds, and letting one go once the turn it was passed into has ended.
#include <filesystem>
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
  std::set<std::string> _handled_albums;
  int _poll_depth = 0;
};

}  // namespace vardeko::photo_batches
