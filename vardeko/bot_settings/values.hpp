#pragma once
// The one gate of every value that goes into a bot's settings: whether the key
// belongs to the catalog, whether the scope may hold it, and the single
// canonical form that is stored and compared afterwards.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::bot_settings {

// The on/off words of the settings module, compared exactly (case counts):
// true for "on", "true", "1"; false for "off", "false", "0"; none otherwise.
std::optional<bool> _on_off(std::optional<std::string_view> text);

// `text` without white space at either end, as Unicode counts white space.
std::string _strip(std::string_view text);

// A whole decimal number in text: an optional sign and ASCII digits, white
// space allowed around them. A number beyond the range of long long gives that
// range's nearest end, which no setting accepts. None for anything else.
std::optional<long long> _whole_number(std::string_view text);

// How the value checks read any value as text: a text as it is, an integer in
// decimal, a real number in its shortest round-trip form ("2.0", "1e+16"),
// "True"/"False" for booleans and "None" for null; a list or a map as compact
// JSON.
std::string _text_form(const nlohmann::ordered_json& value);

// The canonical value of `value` for the catalog key `key` in `scope`
// ("bot", "default", "required" or "personal"): a boolean for the on/off keys,
// whole seconds for the two timeouts, a text for every other key. Keeps no
// state and writes nothing. Refuses with SettingsError ("invalid_setting" or
// "invalid_value", or the refusal of the check it relies on). A null value for
// `name` means no name: the answer is null (nothing to store), never the text
// "None".
nlohmann::ordered_json _normalize(std::string_view key, const nlohmann::ordered_json& value,
                                  std::string_view scope);

}  // namespace vardeko::bot_settings
