#include "vardeko/agent/os_error.hpp"

#include <system_error>

#include "vardeko/errors.hpp"

namespace vardeko::agent {

bool is_os_error(const std::exception& error) {
  return dynamic_cast<const OSError*>(&error) != nullptr || dynamic_cast<const std::system_error*>(&error) != nullptr ||
         dynamic_cast<const TimeoutError*>(&error) != nullptr;
}

}  // namespace vardeko::agent
