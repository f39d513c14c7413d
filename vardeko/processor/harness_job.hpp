#pragma once
// What the turn job of one answered message carries from the answering step
// to its turn: the message, its lane and stop generation, the routing and
// the turn dials settled on arrival.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

struct MessageProcessor::QueuedTurn {
  AuthContext ctx{};
  std::string text{};
  std::string record_text{};
  QueueLaneKey lane{};
  long long job_gen = 0;
  bool queued_behind = false;
  std::string active{};
  std::optional<std::string> thread{};
  std::string checked_thread{};
  std::optional<std::string> working_dir{};
  std::optional<std::string> tarnix_home{};
  std::optional<std::string> seat_ref{};
  std::optional<std::string> seat_label{};
  std::optional<std::string> attachment_path{};
  std::optional<std::string> attachment_kind{};
  std::vector<std::string> attachment_paths{};
  bool fanout = false;
  bool slash_origin = false;
  bool echo_qim = true;
  RouterPrior router_prior{ROUTER_PRIOR_UNSET};
  Admission admission{};
  std::shared_ptr<platform::Event> cancelled{};
  std::any photo_batch{};
  SpawnSignature arrival_signature{};
  // harness, route, effort, model, provider, stream mode and launch facts.
  SpawnLaunch launch{};
};

// The chat text of a queued job that a stop of its lane cut off before it started.
inline constexpr std::string_view STOPPED_QUEUED_TEXT =
    "\u23F9 Your earlier message was not started \u2014 its lane was stopped.";
// The chat text of a queued job dropped unrun when this bot's runner stopped.
inline constexpr std::string_view DROPPED_QUEUED_TEXT =
    "\u26A0\uFE0F Your earlier message was not started before this bot stopped; send it again if it still matters.";

// Text with white space removed at both ends (Unicode white space).
std::string strip_space(std::string_view text);
// Every run of white space one blank, none at either end.
std::string collapse_space(std::string_view text);

}  // namespace vardeko::processor
