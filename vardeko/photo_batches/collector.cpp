#include "vardeko/photo_batches/collector.hpp"

#include <algorithm>
#include <system_error>

namespace vardeko::photo_batches {

void PhotoBatchCollector::add(std::shared_ptr<PhotoBatch> batch) {
  std::lock_guard guard(_lock);
  std::string id = batch->id;
  if (_batches.count(id) == 0) _order.push_back(id);
  _batches[id] = std::move(batch);
}

void PhotoBatchCollector::release(const std::string& batch_id) {
  std::lock_guard guard(_lock);
  auto found = _batches.find(batch_id);
  if (found == _batches.end()) return;
  auto batch = found->second;
  batch->cancel->set();
  if (batch->album_id) _handled_albums.insert(*batch->album_id);
  for (const auto& file : batch->files) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  if (!batch->reserved) {
    _batches.erase(found);
    _order.erase(std::remove(_order.begin(), _order.end(), batch_id), _order.end());
  }
}

bool PhotoBatchCollector::holds(const std::string& batch_id) const {
  std::lock_guard guard(_lock);
  return _batches.count(batch_id) > 0;
}

bool PhotoBatchCollector::album_handled(const std::string& album_id) const {
  std::lock_guard guard(_lock);
  return _handled_albums.count(album_id) > 0;
}

std::shared_ptr<PhotoBatch> PhotoBatchCollector::first_batch(
    const std::function<bool(const PhotoBatch&)>& match) const {
  std::lock_guard guard(_lock);
  for (const auto& id : _order) {
    auto found = _batches.find(id);
    if (found != _batches.end() && match(*found->second)) return found->second;
  }
  return nullptr;
}

void PhotoBatchCollector::cancel_lane(const std::string& lane) {
  std::lock_guard guard(_lock);
  for (const auto& id : _order) {
    auto found = _batches.find(id);
    if (found == _batches.end()) continue;
    PhotoBatch& batch = *found->second;
    if (batch.lane != lane) continue;
    if (batch.state == "dispatched" || batch.state == "failed" || batch.state == "cancelled") continue;
    batch.cancel->set();
    batch.state = "cancelled";
  }
}

void PhotoBatchCollector::begin_poll() {
  std::lock_guard guard(_lock);
  ++_poll_depth;
}

void PhotoBatchCollector::end_poll() {
  std::lock_guard guard(_lock);
  if (_poll_depth > 0) --_poll_depth;
  // The tick: nothing waits on a closed poll in this collector yet.
}

int PhotoBatchCollector::poll_depth() const {
  std::lock_guard guard(_lock);
  return _poll_depth;
}

bool PhotoBatchCollector::idle() const {
  std::lock_guard guard(_lock);
  return _batches.empty();
}

void PhotoBatchCollector::shutdown() {
  std::lock_guard guard(_lock);
  for (auto& [id, batch] : _batches) batch->cancel->set();
}

}  // namespace vardeko::photo_batches
