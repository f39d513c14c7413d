#pragma once
// The user-facing error of the orv runtime's routes: its message is one
// complete sentence for the chat user, and nothing else travels with it.
#include <stdexcept>
#include <string>

namespace vardeko::orv_routes {

// A kind of invalid-value error.
class RouteError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The selected orv program does not take image input; the text is the code.
class ImagesUnsupported : public RouteError {
 public:
  ImagesUnsupported() : RouteError("unsupported_input") {}
};

}  // namespace vardeko::orv_routes
