#include "vardeko/sessionkill.hpp"

namespace vardeko::sessionkill {
namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool _valid_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > 128 || !alnum(session_id.front())) return false;
  for (char c : session_id) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

DestroyReport destroy(const DestroyOptions& options) {
  if (!options.session_id || options.session_id->empty()) return {};
  if (!_valid_session_id(*options.session_id)) return {.removed = 0, .failed = true};
  // The harness stores are not reached from here yet (see the header).
  return {.removed = 0, .failed = true};
}

}  // namespace vardeko::sessionkill
