// Steps of answering and the turn queue that are not in place yet: each
// fails loudly rather than pretend to have run.
#include <stdexcept>

#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {
namespace {
[[noreturn]] void missing(const char* name) { throw std::logic_error(std::string(name) + " is not in place"); }
}  // namespace

// == answering ==




// == dials ==





// == fast lane, admission, warnings, lane memory, image trimming ==

// == turn runner, loop, router wrapper, post-turn notices ==

// == turn launch and completion ==


// == services of neighbouring parts used by answering and its job ==

void MessageProcessor::_flush_retired(const AuthContext&, const std::vector<std::string>&) {
  missing("_flush_retired");
}

bool MessageProcessor::_photo_batch_may_start(const std::any&) { missing("_photo_batch_may_start"); }

void MessageProcessor::_release_photo_batch(const std::any&) { missing("_release_photo_batch"); }

bool MessageProcessor::_last_cheap_for(const AuthContext&, std::string_view, const std::string&) {
  missing("_last_cheap_for");
}

void MessageProcessor::_set_last_cheap(const AuthContext&, std::string_view, const std::string&, bool) {
  missing("_set_last_cheap");
}

void MessageProcessor::_set_last_owner(const AuthContext&, std::string_view, const std::string&, const std::string&) {
  missing("_set_last_owner");
}

std::string MessageProcessor::_last_owner_for(const AuthContext&, std::string_view, const std::string&) {
  missing("_last_owner_for");
}

std::string MessageProcessor::_admission_compact(const external_delivery::AdmissionSnapshot&) {
  missing("_admission_compact");
}

std::string MessageProcessor::_admission_full(const external_delivery::AdmissionSnapshot&) {
  missing("_admission_full");
}

bool MessageProcessor::_router_switch_on() { missing("_router_switch_on"); }

Json MessageProcessor::_router_prior_turns(const std::vector<convlog::Entry>&, std::string_view) {
  missing("_router_prior_turns");
}

std::optional<std::string> MessageProcessor::_assistant_display_name() { missing("_assistant_display_name"); }

}  // namespace vardeko::processor
