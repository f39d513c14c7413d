// The harness turn loop: the message's own turn, then one follow-up turn for
// each batch of messages still waiting in the lane's steering queue when a
// turn ends. Each pass prepares steering, publishes the running turn, writes
// the interrupted-turn marker and withdraws both again on every way out.
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/files.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/inflight.hpp"
#include "vardeko/orv_routes/capabilities.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/steer/artifacts.hpp"
#include "vardeko/steer/files.hpp"
#include "vardeko/steer/queue.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view STEER_LOSS_TEXT =
    "\xE2\x9A\xA0\xEF\xB8\x8F that turn ended abnormally \xE2\x80\x94 the message(s) you sent while it ran may not "
    "have been applied; resend them if they still matter.";
constexpr std::string_view FOLLOW_UP_NOTE =
    "(sent as a follow-up \xE2\x80\x94 the last turn finished before it could be steered)";

bool normal_ending(std::string_view label) { return label == "answered" || label == "answered:media-send-failed"; }

std::string join_blank_line(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

// A routed orv turn takes steering when the runtime says "steering": true (the
// boolean, nothing that merely reads as true); an unrouted one when its
// executable offers a steer file.
bool orv_steerable(const std::optional<std::string>& route) {
  if (route && !route->empty()) {
    nlohmann::ordered_json record = orv_routes::capabilities();
    auto inner = record.find("capabilities");
    if (inner != record.end() && inner->is_object()) record = *inner;
    auto steering = record.find("steering");
    return steering != record.end() && steering->is_boolean() && steering->get<bool>();
  }
  auto bin = config::harness_bin("orv");
  return steer::orv_supports_steer_file(bin ? std::optional<std::string_view>(*bin) : std::nullopt);
}

}  // namespace

std::string MessageProcessor::_harness_turn_loop(std::string_view first_text, const AuthContext& ctx, TurnArgs args) {
  std::string text(first_text);
  const std::string channel = _port->name();
  const auto queue = config::steer_queue_file(_profile, {.channel = channel});
  auto discard_queue = [&] { (void)steer::drain(queue); };
  const std::string record_thread =
      args.thread && !args.thread->empty() ? *args.thread : std::string(access::DEFAULT_THREAD);
  std::optional<std::string> topic_id;
  if (ctx.inbound) topic_id = ctx.inbound->topic_id;

  while (true) {
    if (!_live_context(ctx)) {
      discard_queue();
      return "stopped:revoked";
    }
    const std::optional<std::string> turn_attachment_path = args.attachment_path;

    TurnArgs pass = args;
    pass.steer_settings.reset();
    pass.orv_steer_file.reset();
    bool midturn = false;
    if (config::STEER_ENABLED()) {
      if (args.harness == "claude") {
        try {
          auto settings = steer::ensure_artifacts(_profile, {.vardeko_bin = steer::vardeko_bin(), .channel = channel});
          pass.steer_settings = settings.string();
          midturn = true;
        } catch (const std::system_error& error) {
          _log_event(_profile + " steer artifacts failed (follow-up only): " + error.what());
        } catch (const platform::files::FileError& error) {
          _log_event(_profile + " steer artifacts failed (follow-up only): " + error.what());
        }
      } else if (args.harness == "orv" && orv_steerable(args.orv_route)) {
        pass.orv_steer_file = queue.string();
        midturn = true;
      }
    }

    auto control = std::make_shared<TurnControl>();
    bool stopped_before_publish = false;
    {
      std::lock_guard guard(_turn_lock);
      stopped_before_publish = args.cancelled && args.cancelled->is_set();
      if (!stopped_before_publish) {
        _running_turn.emplace(RunningTurn{.user_id = ctx.user_id,
                                          .profile = ctx.profile,
                                          .node = args.active,
                                          .thread = record_thread,
                                          .harness = args.harness,
                                          .midturn = midturn,
                                          .channel = ctx.channel,
                                          .topic_id = topic_id,
                                          .orv_route = args.orv_route});
        _turn_control = control;
        _running_context = ctx;
        _turn_steer_count = 0;
      }
    }
    if (stopped_before_publish) {
      discard_queue();
      return "stopped:voice";
    }

    pass.attachment_path = turn_attachment_path;
    pass.control = control;
    pass.cancelled = nullptr;  // the stop event stays with the loop
    std::string label;
    auto withdraw = [&] {
      {
        std::lock_guard guard(_turn_lock);
        _running_turn.reset();
        _turn_control.reset();
        _running_context.reset();
      }
      inflight::clear(_profile, channel);
    };
    try {
      // The marker is written inside the protected region, so a refused
      // marker (or reply address) still withdraws the published turn.
      auto address = _address(ctx);
      inflight::mark(_profile, ctx.user_id, args.active, record_thread,
                     {.channel = channel,
                      .conversation_id = channel == "telegram" ? std::nullopt
                                                               : std::optional<std::string>(address.conversation_id),
                      .conversation_kind = address.conversation_kind});
      label = _run_turn_inner(text, ctx, pass);
    } catch (...) {
      withdraw();
      // Messages queued for this turn must not steer the next job's turn,
      // which may be another person's.
      try {
        discard_queue();
      } catch (const std::exception& error) {
        _log_event(_profile + " steer queue discard failed: " + error.what());
      }
      throw;
    }
    withdraw();
    args.decision_notice.reset();
    args.fanout = false;

    bool retain_voice = false;
    if (args.attachment_kind == "audio" || args.attachment_kind == "transcribed_audio") {
      retain_voice = _voice_files_kept();
    }

    if (control->is_cancelled() || !_live_context(ctx)) {
      discard_queue();
      _cleanup_attachment(turn_attachment_path, retain_voice);
      std::lock_guard guard(_turn_lock);
      _turn_steer_count = 0;
      return "stopped";
    }
    if (normal_ending(label)) _cleanup_attachment(turn_attachment_path, retain_voice);

    std::vector<std::string> leftovers = steer::drain(queue);
    if (leftovers.empty()) {
      long long consumed_steers = 0;
      {
        std::lock_guard guard(_turn_lock);
        consumed_steers = _turn_steer_count;
        _turn_steer_count = 0;
      }
      if (consumed_steers > 0 && !normal_ending(label)) {
        try {
          _send(ctx, STEER_LOSS_TEXT);
        } catch (const channels::base::ChannelError& error) {
          _log_event(_profile + " steer loss notice send failed: " + error.what());
        }
      }
      return label;
    }

    if (midturn) {
      try {
        _send(ctx, FOLLOW_UP_NOTE);
      } catch (const channels::base::ChannelError& error) {
        _log_event(_profile + " steer follow-up note send failed: " + error.what());
      }
    }
    text = join_blank_line(leftovers);
    args.admission = nullptr;
    args.attachment_path.reset();
    args.attachment_paths.clear();
    args.attachment_kind.reset();
    args.classify_raw.reset();
    args.router_prior = ROUTER_PRIOR_UNSET;
    args.slash_origin = false;
  }
}

}  // namespace vardeko::processor
