#pragma once
// How the state files of conversations are read and written as JSON.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::state {

// The lenient reader: the file's JSON value, or none for a missing file, an
// operating-system error, bytes that are not UTF-8 or text that is not JSON.
std::optional<nlohmann::ordered_json> _load_json(const std::filesystem::path& path);

// Refuses (OSError "unreadable state file") to let a writer replace a file
// that is a symbolic link, or exists but does not read back as a JSON object:
// a damaged file is kept for repair instead of being overwritten.
void _require_replaceable(const std::filesystem::path& path);

// For writers whose record starts from the lenient reader: a state file that
// holds bytes which are not JSON (or not UTF-8) would read as empty and stay
// broken for good if the writer refused it, so its bytes are kept under a
// sibling name of their own ("<name>.damaged-<UTC time>", never overwriting
// an earlier copy), one line naming that copy goes to standard error, and the
// writer goes on as if the file held nothing. Returns whether it kept a copy.
// A missing or empty file, or JSON of another shape, is left to the writer.
// A symbolic link in the file's place is refused ("unreadable state file").
bool _keep_damaged(const std::filesystem::path& path);

// One line, ", " and ": " separators, non-ASCII as \u escapes, no newline.
std::string _dump_compact(const nlohmann::ordered_json& value);
// Two-space indentation, the same escapes, one final newline.
std::string _dump_indented(const nlohmann::ordered_json& value);

}  // namespace vardeko::state
