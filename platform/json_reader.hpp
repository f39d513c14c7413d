#pragma once
// The strict JSON reader, for files whose content decides something (who may
// use the bridge, what a child process may do): one JSON value and nothing
// else, a key repeated inside one object refused, integers, fractions and
// booleans kept apart as the text wrote them, and a bound on nesting.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {

class JsonReadError : public std::runtime_error {
 public:
  enum class Kind {
    syntax,          // not one well-formed JSON value (a byte-order mark included)
    duplicate_key,   // a key repeated in one object
    too_deep,        // nesting beyond ReadOptions::max_depth
    integer_range,   // an integer literal beyond 64 bits
  };
  JsonReadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The members of one object, in the order the text gives them, repeats kept.
using Members = std::vector<std::pair<std::string, nlohmann::ordered_json>>;
// Makes one object of its members; called for every object at every depth,
// innermost first. Whatever it throws leaves the reader unchanged.
using ObjectBuilder = std::function<nlohmann::ordered_json(Members&& members)>;

struct ReadOptions {
  // When set, every object is built through it, and it alone decides what a
  // repeated key means. When unset, a repeated key is a JsonReadError.
  ObjectBuilder object_builder{};
  // Objects and arrays nested deeper than this are refused.
  std::size_t max_depth = 512;
};

// Reads `text` as exactly one JSON value (white space around it allowed).
// Integer literals stay integers (signed or unsigned 64-bit; wider ones are
// refused rather than rounded into floating numbers), literals with a
// fraction or exponent are floating numbers, true and false are booleans.
// Strings must be valid UTF-8. NaN, Infinity and comments are not JSON.
nlohmann::ordered_json loads(std::string_view text, const ReadOptions& options = {});

}  // namespace platform::json
