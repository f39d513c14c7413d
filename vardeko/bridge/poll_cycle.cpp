// Running the bot: the ingress's loop and cycle, the start steps of polling,
// the hand-over of each update to the processor, the photo bracket of each
// received batch and the chat addresses of contexts that carry no message.
#include <filesystem>

#include "vardeko/access/rules.hpp"
#include "vardeko/bridge/bridge.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::bridge {
namespace {

constexpr std::string_view LEGACY_CONTEXT_MISMATCH = "Legacy reply context does not match this Telegram profile";

channels::base::ChannelAddress private_chat(const std::string& profile, const std::string& user) {
  return channels::base::ChannelAddress{.channel = "telegram",
                                        .profile = profile,
                                        .conversation_id = user,
                                        .actor_id = user,
                                        .conversation_kind = "private"};
}

}  // namespace

void Bridge::run_forever() {
  _ingress->run_forever([this](const InboundMessage& message) { return handle_update(message); });
}

long long Bridge::run_once() {
  return _ingress->run_once([this](const InboundMessage& message) { return handle_update(message); });
}

void Bridge::start_step(const char* name, const std::function<void()>& step) {
  // One failing step must not keep the bot from polling for good: the
  // ingress would end its loop on it and the daemon would not start the
  // runner again. The step's own error is logged and the next one runs.
  try {
    step();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    _log_event(profile() + " start step " + name + " failed: " + channels::telegram::_error_type_name(error) +
               ": " + error.what());
  }
}

void Bridge::_start_polling() {
  // Turns go to the worker's queue from now on, so polling never waits for one.
  _async_harness = true;
  start_step("harness worker", [this] { _ensure_harness_worker(); });
  // Batches spooled before the last stop are taken up at once; without a
  // spool the collector is made when the first photo comes.
  start_step("photo collector", [this] {
    std::error_code ignored;
    if (std::filesystem::is_directory(_download_root() / "photo-batches" / profile(), ignored)) {
      _ensure_photo_collector();
    }
  });
  start_step("outbox", [this] { _prepare_outbox_root(); });
  start_step("steering", [this] { _discard_stale_steers(); });
  start_step("command menu", [this] { register_commands(); });
  start_step("startup beacon", [this] { send_startup_beacon(); });
  start_step("interrupted turn", [this] { _notify_interrupted_turn(); });
}

std::string Bridge::handle_update(const std::variant<vardeko::telegram::Update, InboundMessage>& update) {
  if (const auto* message = std::get_if<InboundMessage>(&update)) return handle_message(*message);
  return handle_message(_telegram_port->normalize_update(std::get<vardeko::telegram::Update>(update)));
}

void Bridge::_begin_photo_poll() {
  std::lock_guard guard(_photo_lock);
  _photo_poll_active = true;
  if (_photo_collector) _photo_collector->begin_poll();
}

void Bridge::_end_photo_poll() {
  std::lock_guard guard(_photo_lock);
  _photo_poll_active = false;
  if (_photo_collector) _photo_collector->end_poll();
}

channels::base::ChannelAddress Bridge::_address(const AuthContext& ctx) {
  if (ctx.inbound) return MessageProcessor::_address(ctx);
  if (ctx.channel != "telegram" || ctx.profile != profile()) throw ValueError(std::string(LEGACY_CONTEXT_MISMATCH));
  return private_chat(ctx.profile, access::_id_text(ctx.user_id));
}

std::optional<InboundMessage> Bridge::_recovery_message(const inflight::InterruptedTurn& record) const {
  // Whatever conversation the turn ran in, the notice goes to the user's
  // private chat with the bot.
  return _synthetic_message(private_chat(profile(), access::_id_text(record.user_id)));
}

}  // namespace vardeko::bridge
