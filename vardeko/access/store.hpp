#pragma once
// Reading and writing a channel's access.json. Reads take no lock: the file
// is only ever replaced whole, by an atomic rename of a synced file. Every
// write runs inside the channel's transaction and never replaces a file that
// cannot be read safely.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::access {

struct LoadOptions {
  std::string channel{"telegram"};
  // Raise AccessDataError instead of returning the invalid-marked document.
  bool strict = false;
};

// The channel's validated, cleaned document; the default document when there
// is no file. A file that cannot be read safely gives the default document
// with "_invalid" true, or AccessDataError (with the failure nested) when
// strict.
nlohmann::ordered_json _load(const LoadOptions& options = {});

struct WriteOptions {
  std::string channel{"telegram"};
};

// Stores `data` as the channel's access file: sorted keys at every depth,
// two-space indentation, ASCII only, no final newline, mode 0600, through a
// synced ".access-" temporary file and a synced folder. Throws
// AccessDataError for an invalid-marked document, an unreadable current file
// or a document that fails validation; OSError when the save fails (the old
// file then stays as it was, unless only the final folder sync failed).
void _write(const nlohmann::ordered_json& data, const WriteOptions& options = {});

// The on-disk text of a document: what _write puts in the file.
std::string _access_text(const nlohmann::ordered_json& payload);

// The deepest nesting of objects and arrays an access file may have.
inline constexpr std::size_t ACCESS_MAX_DEPTH = 512;

}  // namespace vardeko::access
