#pragma once
// What one agent turn of the processor works with between its launch and its
// completion: the call shape of the agent run, the Codex history options a
// local Codex turn hands to it, the values the launch fixes for the
// completion, and the services of neighbouring parts a turn calls.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/agent/turn.hpp"
#include "vardeko/bot_context.hpp"
#include "vardeko/codex_history.hpp"
#include "vardeko/processor/turn_args.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/turnctl.hpp"

namespace vardeko::processor {

// The processor's agent run (MessageProcessorOptions::agent_run holds one of
// these; empty = agent::run): message text, session to resume, run options.
using AgentRun = std::function<agent::AgentResult(const std::string& text, const std::optional<std::string>& session_id,
                                                  const agent::RunOptions& options)>;

// The harness-clear generation's key of a lane: user id, node, thread (the
// default thread when empty), harness and channel name.
struct HarnessClearKey {
  state::UserId user_id{};
  std::string node{};
  std::string thread{};
  std::string harness{};
  std::string channel{};
  auto operator<=>(const HarnessClearKey&) const = default;
  bool operator==(const HarnessClearKey&) const = default;
};

// The four run options through which the agent run keeps, adopts and guards
// the lane's Codex conversation history.
struct CodexHistoryOptions {
  std::filesystem::path history_state_root{};
  std::string history_lane_key{};
  std::function<bool(const codex_history::Prepared&)> on_history_prepared{};
  std::function<agent::ScopedGuard(const std::optional<std::string>&)> history_launch_guard{};

  // Puts the four values into the agent run's options.
  void apply(agent::RunOptions& options) const;
};

// The session id the lane is expected to store: the id read before the turn
// until an adoption switches the lane to a prepared copy.
using AdoptedCell = std::shared_ptr<std::optional<std::string>>;

// The named arguments of `_codex_history_options`.
struct CodexHistoryArgs {
  std::string active{};
  std::optional<std::string> thread{};
  std::optional<std::string> source_id{};
  std::optional<std::string> tarnix_home{};
  std::string working_dir{};
  std::shared_ptr<turnctl::TurnControl> control{};
  std::optional<long long> lane_epoch{};
  std::optional<std::string> expected_route_harness{};
};

// The values the launch fixes for the rest of the turn.
struct TurnValues {
  std::string lane_thread{};
  long long lane_epoch = 0;
  long long harness_epoch = 0;
  std::optional<std::string> session_id{};
  AdoptedCell adopted_session{};
  // Set for a local Codex turn only.
  std::optional<CodexHistoryOptions> history_options{};
  std::string turn_id{};
  std::filesystem::path outbox_dir{};
  agent::AgentResult result{};
};

// A pending harness handoff as a turn hands it to the agent.
struct PendingHandoff {
  std::string text{};
  std::string from_harness{};
  double created_at = 0.0;
};

// The note composed for one turn and the bot context handed to the agent.
struct ComposedTurnNote {
  std::string text{};
  std::optional<std::string> bot_context{};
};

// What the turn note is composed from.
struct TurnNoteRequest {
  std::string profile{};
  state::Principal principal{};
  std::string node{};
  std::string thread{};
  std::string user_text{};
  bool seated = false;
  std::string channel{};
  std::optional<std::string> tarnix_node{};
  std::string bot_vadavuru{};
  bool bot_record = false;
};

// Services of neighbouring parts that a turn calls and that live outside the
// processor. An empty member takes the built-in default named beside it.
struct TurnServices {
  // Empty: the channel's system note alone, with the vadavuru as bot context.
  std::function<ComposedTurnNote(const TurnNoteRequest&, const channels::base::ChannelPort&)> compose_turn_note{};
  // Empty: bot_context::load_vadavuru.
  std::function<std::pair<std::string, bool>(const bot_context::VadavuruRequest&)> load_vadavuru{};
  // The learning recall block; empty: no recall.
  std::function<std::string(std::string_view text, std::string_view node, const std::optional<std::string>& home,
                            const std::string& working_dir)>
      turn_recall_block{};
  // Schedules the learning commit of a session; empty: nothing scheduled.
  std::function<void(const std::string& session, std::string_view node, const std::optional<std::string>& home,
                     const std::string& working_dir)>
      schedule_commit{};
  // Removes the request router's record of a turn; empty: no record store.
  std::function<void(std::string_view profile, std::string_view turn_id)> delete_router_record{};
  // The full delivery block of an admission snapshot; empty: none.
  std::function<std::string(const Admission&)> render_admission{};
};

inline constexpr std::string_view STALE_TARNIX_NOTICE =
    "\u2139\uFE0F The project list on this Mac changed while that was running, so I didn't save this thread's place "
    "\u2014 the next message here starts fresh.";

// 16 lowercase hexadecimal characters from 8 bytes of the system's secure
// random source.
std::string new_turn_id();

}  // namespace vardeko::processor
