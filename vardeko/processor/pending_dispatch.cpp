// Handlers the dispatcher routes to whose own parts are not in this tree yet.
#include <stdexcept>

#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

std::string MessageProcessor::_handle_chime(std::string_view, const AuthContext&) {
  throw std::logic_error("_handle_chime is not in place");
}

std::string MessageProcessor::_handle_group_list(const AuthContext&) {
  throw std::logic_error("_handle_group_list is not in place");
}

}  // namespace vardeko::processor
