// Steps of neighbouring parts that group intake calls and that are not in
// place yet; a runner or a test stands in for them until they are.
#include <stdexcept>

#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

std::optional<std::string> MessageProcessor::_try_skill_slash(std::string_view, const AuthContext&,
                                                              std::string_view) {
  throw std::logic_error("_try_skill_slash is not in place");
}

}  // namespace vardeko::processor
