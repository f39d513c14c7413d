// The handling of the updates one getUpdates poll returned.
#include <algorithm>
#include <cstdio>

#include "vardeko/bot_discovery/ingress.hpp"
#include "vardeko/channels/telegram/ingress.hpp"
#include "vardeko/channels/telegram/normalize.hpp"
#include "vardeko/photo_batches/errors.hpp"
#include "vardeko/poll_conflict.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::channels::telegram {

namespace {

std::string fixed2(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
  return buffer;
}

}  // namespace

long long TelegramPollingIngress::_run_received_batch(const base::Dispatch& dispatch, std::optional<long long> offset,
                                                      const std::vector<vardeko::telegram::Update>& updates,
                                                      double poll_start) {
  _before_poll();
  const bool discovering = _discovery_generation && !_discovery_generation->empty();
  if (discovering) {
    long long boundary = offset.value_or(-1);
    for (const auto& update : updates) boundary = std::max(boundary, update.update_id);
    _discovery([&] {
      bot_discovery::heartbeat(_profile, *_discovery_generation, {.offset = boundary, .activate = true});
      return true;
    });
  }
  poll_conflict::clear(_profile);
  const double poll_elapsed = _monotonic() - poll_start;
  if (!updates.empty())
    _log(" poll returned " + std::to_string(updates.size()) + " update(s) in " + fixed2(poll_elapsed) + "s");

  long long processed = 0;
  _begin_batch();
  try {
    for (const auto& update : updates) {
      const double update_start = _monotonic();
      const std::string id = std::to_string(update.update_id);
      std::string action;
      try {
        _discovery([&] {
          bot_discovery::record_pending_update(_profile, update, _discovery_generation);
          return true;
        });
        bool consumed = false;
        if (discovering)
          consumed = _discovery([&] {
                       return bot_discovery::observe_update(_profile, update, _owner_id, _discovery_generation);
                     }).value_or(false);
        action = consumed ? std::string("discovery:consumed") : dispatch(normalize_update(update, _profile));
      } catch (const photo_batches::DurableAdmissionError&) {
        throw;  // ends the batch before this update's offset is written
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& e) {
        action = "error:" + _error_type_name(e);
        _log(" handle_update failed for " + id + ": " + e.what());
      }
      _log(" update " + id + ": " + action + " (" + fixed2(_monotonic() - update_start) + "s)");
      if (action == "dropped:non-text")
        _log(" unsupported message payload fields: " + _unsupported_payload_field_names(update));
      state::write_offset(update.update_id, _profile);
      ++processed;
      if (_after_offset()) break;
    }
  } catch (...) {
    _end_batch();
    throw;
  }
  _end_batch();
  return processed;
}

}  // namespace vardeko::channels::telegram
