#pragma once
// The arguments that travel with one message from the answering step to its
// agent turn: what the callers of `_answer` already know, the routing of a
// message, the settings a queued turn job hands to the turn runner, and the
// options of the steps between them.
#include <any>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/records.hpp"
#include "vardeko/turnctl.hpp"

namespace vardeko::external_delivery {
class AdmissionSnapshot;
}  // namespace vardeko::external_delivery

namespace vardeko::processor {

// The external-delivery context admitted with one message, carried unchanged
// into its turn; null where none was taken.
using Admission = std::shared_ptr<const external_delivery::AdmissionSnapshot>;

// Where a message goes: the node registry, the active node's name and the
// thread (none: the default thread).
struct Routing {
  nodes::Registry registry{};
  std::string active{};
  std::optional<std::string> thread{};

  bool operator==(const Routing&) const = default;
};

// What the callers of `_answer` pass besides the text and the context.
struct AnswerOptions {
  std::optional<std::string> attachment_path{};
  std::optional<std::string> attachment_kind{};
  std::vector<std::string> attachment_paths{};
  // The photo album batch being handed over; released when its job ends.
  std::any photo_batch{};
  bool fanout = false;
  bool echo_qim = true;
  std::optional<Routing> routing{};
  // The stop event of a voice-note answer or a photo album.
  std::shared_ptr<platform::Event> cancelled{};
  Admission admission{};
};

// The earlier turns gathered for the request router, or the marker that none were.
using RouterPrior = std::variant<RouterPriorUnset, Json>;

// The settings of one agent turn, as the queued job hands them to the turn
// runner and the runner's loop hands them to each pass. The last group is
// filled in by the loop for each pass.
struct TurnArgs {
  std::string active{};
  std::string harness{};
  std::optional<std::string> thread{};
  std::optional<std::string> working_dir{};
  std::string effort{};
  std::string model{};
  std::string stream_mode{};
  std::optional<std::string> attachment_path{};
  std::optional<std::string> attachment_kind{};
  std::vector<std::string> attachment_paths{};
  std::optional<std::string> tarnix_home{};
  std::optional<std::string> seat_ref{};
  std::optional<std::string> seat_label{};
  bool fanout = false;
  std::optional<std::string> provider{};
  std::optional<std::string> orv_route{};
  std::optional<std::string> intake_note{};
  // The effort router's pick (a QimSelection), announced after the turn; empty when none.
  std::any qim_pick{};
  std::optional<std::string> decision_notice{};
  std::shared_ptr<platform::Event> cancelled{};
  bool orv_effort_from_route = false;
  std::optional<SpawnClassify> classify_raw{};
  RouterPrior router_prior{ROUTER_PRIOR_UNSET};
  bool slash_origin = false;
  Admission admission{};

  // Set by the turn loop for each pass.
  std::optional<std::string> steer_settings{};
  std::optional<std::string> orv_steer_file{};
  std::shared_ptr<turnctl::TurnControl> control{};
};

// The dials signature: seven values compared as a whole (harness, its model,
// provider, effort, stream mode, the orv route id or "unreadable", and the
// route's saved model and effort).
using SpawnSignature = std::vector<std::optional<std::string>>;

// What `_finalize_spawn` takes besides the context, the text and the dials.
struct FinalizeOptions {
  std::string active{};
  std::string thread{};
  std::optional<std::filesystem::path> working_dir{};
  std::optional<std::string> attachment_kind{};
  std::optional<std::string> attachment_path{};
  std::vector<std::string> attachment_paths{};
  bool slash_origin = false;
  bool echo_qim = true;
  std::optional<std::string> stored_text{};
};

// What `_with_request_router` takes besides the text.
struct RouterOptions {
  access::UserId user_id{};
  std::string active{};
  std::string thread{};
  std::filesystem::path working_dir{};
  std::string turn_id{};
  std::optional<access::AuthContext> ctx{};
  std::optional<std::string> node{};
  Json partition{};
  bool group = false;
  // The spawn step's capture (a SpawnClassify) or a raw classifier result.
  std::variant<std::monostate, SpawnClassify, Json> classify_raw{};
  RouterPrior router_prior{ROUTER_PRIOR_UNSET};
  bool slash_origin = false;
};

// The options of the quick-acknowledgement lane's run for one message.
struct FastLaneOptions {
  std::string context{};
  // Lane facts in their order; none = no facts.
  std::optional<std::vector<std::pair<std::string, std::string>>> facts{};
  bool last_cheap = false;
  std::string last_owner{};
  bool auto_effort = false;
  std::vector<std::string> valid_efforts{};
};

}  // namespace vardeko::processor
