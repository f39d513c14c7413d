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





// == fast lane, admission, warnings, lane memory, image trimming ==

// == turn runner, loop, router wrapper, post-turn notices ==

// == turn launch and completion ==

std::string MessageProcessor::_run_turn_inner(std::string_view, const AuthContext&, const TurnArgs&) {
  missing("_run_turn_inner");
}

}  // namespace vardeko::processor
