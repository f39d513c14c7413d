// The fast lane: the quick-acknowledgement model sees a plain message before
// any agent runs and either answers it or hands it to the agent. The triage
// runs on its own thread; when it is slow the chat gets "⚡ On it." once.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <thread>

#include "platform/threads.hpp"
#include "vardeko/addons.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/turns_ack.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view TRIAGE_THREAD = "vardeko-ack-triage";

// Filled once by the worker; read by the caller after it has seen `done`.
struct ResultBox {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::optional<ack::TriageResult> verdict{};
};

const state::Principal* principal_of(const AuthContext& ctx) { return ctx.principal ? &*ctx.principal : nullptr; }

// The nine triage arguments in their order.
struct TriageArgs {
  std::string context;
  std::string briefing;
  ack::Facts facts;
  bool last_cheap;
  std::string last_owner;
  bool auto_effort;
  std::vector<std::string> valid_efforts;
  std::string system;
  std::string judge_system;
};

// Ladder of argument sets for a substitute: the first set it takes answers.
ack::TriageResult run_ladder(const ack::SubstituteTriage& substitute, const std::string& text,
                             const TriageArgs& args) {
  ack::TriageCall full{.text = text,
                       .context = args.context,
                       .briefing = args.briefing,
                       .facts = args.facts,
                       .last_cheap = args.last_cheap,
                       .last_owner = args.last_owner,
                       .auto_effort = args.auto_effort,
                       .valid_efforts = args.valid_efforts,
                       .system = args.system,
                       .judge_system = args.judge_system};
  ack::TriageCall without_prompts = full;
  without_prompts.system.reset();
  without_prompts.judge_system.reset();
  const ack::TriageCall rungs[] = {full, without_prompts, ack::TriageCall{.text = text, .context = args.context}};
  for (const auto& call : rungs) {
    try {
      return substitute(call);
    } catch (const ack::ArgumentTypeError&) {
    }
  }
  return substitute(ack::TriageCall{.text = text});
}

}  // namespace

ack::TriageResult MessageProcessor::_fast_lane(std::string_view text, const AuthContext& ctx,
                                               const FastLaneOptions& options, const ack::LaunchGuard& launch_guard) {
  if (state::current_ack_mode(principal_of(ctx)) != "on") return ack::HANDOFF_SILENT();
  std::string channel = _port->name();
  TriageArgs args{
      .context = options.context,
      .briefing = ack::build_briefing(options.facts, {.last_cheap = options.last_cheap, .conversation = options.context}),
      .facts = options.facts.value_or(ack::Facts{}),
      .last_cheap = options.last_cheap,
      .last_owner = options.last_owner,
      .auto_effort = options.auto_effort,
      .valid_efforts = options.valid_efforts,
      .system = addons::compose_ack_system(_profile, {.channel = channel}),
      .judge_system = config::_build_ack_judge_prompt(addons::display_name_for_bot(_profile, {.channel = channel})),
  };
  std::string message(text);
  try {
    const auto* function = std::any_cast<ack::TriageFn>(&_ack_triage);
    if (!_ack_triage.has_value() || (function && *function == &ack::triage)) {
      return ack::triage(message, ack::TriageOptions{.context = args.context,
                                                     .briefing = args.briefing,
                                                     .facts = args.facts,
                                                     .last_cheap = args.last_cheap,
                                                     .last_owner = args.last_owner,
                                                     .auto_effort = args.auto_effort,
                                                     .valid_efforts = args.valid_efforts,
                                                     .system = args.system,
                                                     .judge_system = args.judge_system,
                                                     .launch_guard = launch_guard,
                                                     .principal = ctx.principal});
    }
    std::unique_ptr<channels::base::ScopedGuard> guard;
    if (launch_guard) guard = launch_guard();
    if (function) {
      // A substitute of the standard shape takes every argument but the guard and the principal.
      return (*function)(message, ack::TriageOptions{.context = args.context,
                                                     .briefing = args.briefing,
                                                     .facts = args.facts,
                                                     .last_cheap = args.last_cheap,
                                                     .last_owner = args.last_owner,
                                                     .auto_effort = args.auto_effort,
                                                     .valid_efforts = args.valid_efforts,
                                                     .system = args.system,
                                                     .judge_system = args.judge_system});
    }
    const auto* substitute = std::any_cast<ack::SubstituteTriage>(&_ack_triage);
    if (!substitute || !*substitute) throw std::logic_error("ack_triage is not a triage operation");
    return run_ladder(*substitute, message, args);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    _log_event(_profile + " fast-lane triage failed: " + error.what());
    return ack::HANDOFF_SILENT();
  }
}

std::pair<ack::TriageResult, bool> MessageProcessor::_fast_lane_with_watchdog(std::string_view text,
                                                                              const AuthContext& ctx,
                                                                              const FastLaneOptions& options) {
  if (state::current_ack_mode(principal_of(ctx)) != "on") return {ack::HANDOFF_SILENT(), false};
  auto box = std::make_shared<ResultBox>();
  ack::LaunchGuard launch_guard = [this, ctx] { return _access_launch_guard(ctx); };
  std::thread worker([this, box, message = std::string(text), ctx, options, launch_guard] {
    platform::threads::set_current_thread_name(TRIAGE_THREAD);
    std::optional<ack::TriageResult> verdict;
    try {
      verdict = _fast_lane(message, ctx, options, launch_guard);
    } catch (const std::exception& error) {
      // Building the prompts failed: the caller hands off silently; the
      // processor's event log does not hear of it.
      std::cerr << "[vardeko] " << TRIAGE_THREAD << " ended without a verdict: "
                << bot_credentials::redact(error.what()) << std::endl;
    }
    std::lock_guard guard(box->lock);
    box->verdict = std::move(verdict);
    box->done = true;
    box->changed.notify_all();
  });
  double after = _instant_ack_after.value_or(static_cast<double>(config::turn_features().INSTANT_ACK_AFTER));
  bool finished;
  {
    std::unique_lock guard(box->lock);
    finished = box->changed.wait_for(guard, std::chrono::duration<double>(std::max(after, 0.0)),
                                     [&] { return box->done; });
  }
  bool acknowledged = false;
  if (!finished) {
    try {
      _send(ctx, config::INSTANT_ACK_TEXT);
      acknowledged = true;
    } catch (const channels::base::ChannelError& error) {
      _log_event(_profile + " instant-ack send failed: " + error.what());
    } catch (...) {
      // The verdict that comes later is dropped; the worker must not keep the process alive.
      worker.detach();
      throw;
    }
  }
  worker.join();
  std::lock_guard guard(box->lock);
  return {box->verdict.value_or(ack::HANDOFF_SILENT()), acknowledged};
}

}  // namespace vardeko::processor

namespace vardeko::processor {

std::optional<std::string> MessageProcessor::_assistant_display_name() {
  return addons::display_name_for_bot(_profile, {.channel = _port->name()});
}

}  // namespace vardeko::processor
