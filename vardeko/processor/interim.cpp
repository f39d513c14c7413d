// Steps of answering and the turn queue that are not in place yet: each
// fails loudly rather than pretend to have run.
#include <stdexcept>

#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {
namespace {
[[noreturn]] void missing(const char* name) { throw std::logic_error(std::string(name) + " is not in place"); }
}  // namespace

// == answering ==

std::string MessageProcessor::_answer(std::string_view, const AuthContext&, const AnswerOptions&) {
  missing("_answer");
}

Routing MessageProcessor::_resolve_routing(const AuthContext&) { missing("_resolve_routing"); }

std::string MessageProcessor::_submit_harness(std::function<std::string()>) { missing("_submit_harness"); }

// == dials ==

std::variant<SpawnDials, std::string> MessageProcessor::_read_spawn_dials(const AuthContext&,
                                                                          const std::optional<std::string>&) {
  missing("_read_spawn_dials");
}

SpawnSignature MessageProcessor::_spawn_signature(const AuthContext&) { missing("_spawn_signature"); }

std::variant<SpawnLaunch, std::string> MessageProcessor::_finalize_spawn(const AuthContext&, std::string_view,
                                                                         const SpawnDials&, const FinalizeOptions&) {
  missing("_finalize_spawn");
}

std::string MessageProcessor::_pick_orv_toolset(std::string_view, const AuthContext&, std::string_view,
                                                std::string_view, std::string_view) {
  missing("_pick_orv_toolset");
}

// == fast lane, admission, warnings, lane memory, image trimming ==

std::pair<ack::TriageResult, bool> MessageProcessor::_fast_lane_with_watchdog(std::string_view, const AuthContext&,
                                                                              const FastLaneOptions&) {
  missing("_fast_lane_with_watchdog");
}

Admission MessageProcessor::_admission_snapshot(const AuthContext&) { missing("_admission_snapshot"); }

std::optional<long long> MessageProcessor::_lane_context_percent(const AuthContext&) {
  missing("_lane_context_percent");
}

void MessageProcessor::_emit_context_warn(const AuthContext&, std::string_view, const std::optional<std::string>&,
                                          std::string_view, std::optional<long long>) {
  missing("_emit_context_warn");
}

void MessageProcessor::_emit_session_size_warn(const AuthContext&, std::string_view,
                                               const std::optional<std::string>&, std::string_view) {
  missing("_emit_session_size_warn");
}

bool MessageProcessor::_ack_context_active(const AuthContext&) { missing("_ack_context_active"); }

void MessageProcessor::_clear_concierge_lane(const AuthContext&, std::string_view, const std::optional<std::string>&,
                                             const std::optional<std::string>&) {
  missing("_clear_concierge_lane");
}

void MessageProcessor::_trim_lane_images(const AuthContext&, std::string_view, std::string_view,
                                         const std::optional<std::string>&, const std::string&) {
  missing("_trim_lane_images");
}

// == turn runner, loop, router wrapper, post-turn notices ==

std::string MessageProcessor::_run_harness_turn(std::string_view, const AuthContext&, const TurnArgs&) {
  missing("_run_harness_turn");
}

std::pair<std::string, std::string> MessageProcessor::_with_request_router(const std::optional<std::string>&,
                                                                            const RouterOptions&) {
  missing("_with_request_router");
}

void MessageProcessor::_send_qim_selection(const AuthContext&, const std::any&) { missing("_send_qim_selection"); }

void MessageProcessor::_send_decision_notice(const AuthContext&, const std::optional<std::string>&) {
  missing("_send_decision_notice");
}

void MessageProcessor::_file_owner_turn(std::string_view, const AuthContext&, std::string_view,
                                        const std::optional<std::string>&, std::string_view) {
  missing("_file_owner_turn");
}

// == turn launch and completion ==


}  // namespace vardeko::processor
