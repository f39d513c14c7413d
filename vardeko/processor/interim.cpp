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

// == turn runner, loop, router wrapper, post-turn notices ==

// == turn launch and completion ==

std::string MessageProcessor::_run_turn_inner(std::string_view, const AuthContext&, const TurnArgs&) {
  missing("_run_turn_inner");
}

}  // namespace vardeko::processor
