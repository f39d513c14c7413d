#pragma once
// Small helpers that the event-stream readers share: reading JSON events by
// key with a default, the "empty value" test, the text form of a value, and
// text measured and trimmed in code points with Unicode white space.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::agent::stream_util {

using Json = nlohmann::ordered_json;

// --- JSON values ------------------------------------------------------------------

// The value of `key` in `object`; nullptr when `object` is no mapping or lacks the key.
const Json* get(const Json& object, std::string_view key);
const Json* get(const Json* object, std::string_view key);
bool has(const Json& object, std::string_view key);

// Empty: absent (nullptr), null, false, zero, "", [] or {}.
bool is_empty(const Json* value);
inline bool is_given(const Json* value) { return !is_empty(value); }

bool is_text(const Json* value);
bool is_mapping(const Json* value);
bool is_list(const Json* value);
// A whole number as the text wrote it (not a boolean, not 1.0).
bool is_integer(const Json* value);
// The integer when it is one and fits a long long.
std::optional<long long> as_integer(const Json* value);
// The text when the value is text, else none.
std::optional<std::string> as_text(const Json* value);
// Whether the value is the text `expected`.
bool text_is(const Json* value, std::string_view expected);

// The value as a person reads it: a text is itself, a whole number is written
// in decimal, a fraction in its shortest form, true/false/null as words, a
// list or mapping as compact JSON. Absent gives "".
std::string text_form(const Json* value);
// The text form of the first of `keys` in `object` whose value is given, or "".
std::string first_given_text(const Json& object, std::initializer_list<std::string_view> keys);
// The first of `keys` whose value is given, or nullptr.
const Json* first_given(const Json& object, std::initializer_list<std::string_view> keys);

// --- Text -------------------------------------------------------------------------

bool is_space(char32_t c);
// Unicode white space removed at both ends (or one end).
std::string strip(std::string_view text);
std::string rstrip(std::string_view text);
// Characters of `chars` (ASCII) removed at the end.
std::string rstrip_chars(std::string_view text, std::string_view chars);
// Pieces between runs of white space, none empty.
std::vector<std::string> split_ws(std::string_view text);
// The pieces joined with single spaces.
std::string collapse_ws(std::string_view text);
bool is_blank(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string lower(std::string_view text);
// The text with its first character in upper case.
std::string upper_first(std::string_view text);
std::size_t length(std::string_view text);
bool contains(std::string_view text, std::string_view needle);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// Every occurrence of `from` (non-empty) replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace vardeko::agent::stream_util
