#include "vardeko/state/json.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

std::optional<nlohmann::ordered_json> _load_json(const fs::path& path) {
  std::string text;
  try {
    text = platform::files::read_text(path);
  } catch (const platform::files::FileError&) {
    return std::nullopt;
  }
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void _require_replaceable(const fs::path& path) {
  std::error_code ec;
  auto link = fs::symlink_status(path, ec);
  if (link.type() == fs::file_type::not_found) return;  // a missing file may be created
  if (ec || fs::is_symlink(link)) throw OSError("unreadable state file", 0);
  auto value = _load_json(path);
  if (!value || !value->is_object()) throw OSError("unreadable state file", 0);
}

std::string _dump_compact(const nlohmann::ordered_json& value) { return platform::json::dumps(value); }

std::string _dump_indented(const nlohmann::ordered_json& value) {
  return platform::json::dumps(value, {.indent = 2, .trailing_newline = true});
}

}  // namespace vardeko::state
