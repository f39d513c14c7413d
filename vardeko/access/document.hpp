#pragma once
// The access document: the parsed content of a channel's access.json, with
// its users and per-bot grants, groups, denials, pauses, generations and
// discovery receipts. These are the rules by which a parsed document is
// accepted, normalised or refused. Every refusal is the one AccessDataError:
// the message never says which rule failed.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_reader.hpp"

namespace vardeko::access {

// The empty document of a channel: no users, groups, denials or member
// switches, the current desktop home (null when there is none); on
// "telegram" also version 2 and no pauses.
nlohmann::ordered_json _default_data(std::string_view channel = "telegram");

// The user id rule: non-empty text; on "telegram" the canonical decimal form
// of a positive integer in ASCII digits only, so a text written in other
// scripts' digits never stands for someone's numeric id.
bool _valid_id_string(const nlohmann::ordered_json& value, std::string_view channel);
bool _valid_id_text(std::string_view text, std::string_view channel);

// Checks `data` against every rule of the format and returns the normalised,
// cleaned document (a new value; `data` is left alone). Throws
// AccessDataError at the first rule that fails.
nlohmann::ordered_json _validate_data(const nlohmann::ordered_json& data, std::string_view channel);

// The object builder of access JSON: one object of the members, in order;
// a key seen twice throws AccessDataError.
nlohmann::ordered_json _unique_object(platform::json::Members&& pairs);

// Whether a value counts as an integer of the format: a JSON number written
// without fraction or exponent (never a boolean).
bool _is_integer(const nlohmann::ordered_json& value);

}  // namespace vardeko::access
