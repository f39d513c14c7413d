#pragma once
// The one writer of JSON whose bytes are fixed: files that other programs or
// tests compare byte for byte, replies with a set form. It writes the form
// Python's json.dumps gives for the same options (members in the value's own
// order, the same separators, escapes and number spelling), so every fixed
// document of the system comes out the same way.
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {

// A value that cannot be written: a text that is not UTF-8, binary data.
class JsonWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WriteOptions {
  // None: everything on one line. A number: every member and array element on
  // a line of its own, indented by that many spaces per level.
  std::optional<int> indent{};
  // Between members and elements. None: "," with indent, ", " without.
  std::optional<std::string> item_separator{};
  // Between a key and its value.
  std::string key_separator{": "};
  // Every character outside printable ASCII written as a "\u" escape
  // (surrogate pairs above U+FFFF); otherwise UTF-8 is written as it is and
  // only quotes, backslashes and control characters are escaped.
  bool ensure_ascii = true;
  // Object members in key order at every depth (else in the value's order).
  bool sort_keys = false;
  // One "\n" after the document.
  bool trailing_newline = false;
};

// `value` as JSON text. Objects keep the order of the value (use
// nlohmann::ordered_json where the order is fixed).
std::string dumps(const nlohmann::ordered_json& value, const WriteOptions& options = {});
std::string dumps(const nlohmann::json& value, const WriteOptions& options = {});

// A number the way the writer spells it: the shortest text that reads back as
// the same double, in Python's repr form ("1.0", "1e+16", "1.5e-07", "NaN").
std::string format_double(double value);

}  // namespace platform::json
