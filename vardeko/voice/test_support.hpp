#pragma once
// Voice test support: a switch of outgoing voice context for the life of the
// object, put back as it was afterwards.
#include <utility>

#include "vardeko/voice/recognition.hpp"

namespace vardeko::voice {

class ScopedOutgoingCheck {
 public:
  explicit ScopedOutgoingCheck(OutgoingCheck check) : saved_(install_outgoing_check(std::move(check))) {}
  ~ScopedOutgoingCheck() { install_outgoing_check(std::move(saved_)); }
  ScopedOutgoingCheck(const ScopedOutgoingCheck&) = delete;
  ScopedOutgoingCheck& operator=(const ScopedOutgoingCheck&) = delete;

 private:
  OutgoingCheck saved_;
};

}  // namespace vardeko::voice
