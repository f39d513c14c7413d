#include "vardeko/config/mcp.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace fs = std::filesystem;

namespace {

// The first of `names` that is set to a non-empty value.
std::optional<std::string> first_set(const LoadContext& context, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto value = context.get(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

McpSettings _make_mcp_settings(const LoadContext& context) {
  McpSettings settings;
  settings.TARNIX_BIN = first_set(context, {"VARDEKO_TARNIX_BIN", "VARDEKO_WRENGAL_BIN"}).value_or("tarnix");
  // The first non-empty variable decides before trimming: one of blanks means
  // no node, and the older name is not consulted.
  if (auto node = first_set(context, {"VARDEKO_TARNIX_NODE", "VARDEKO_WRENGAL_NODE"})) {
    std::string trimmed = _trim(*node);
    if (!trimmed.empty()) settings.TARNIX_NODE = std::move(trimmed);
  }
  return settings;
}

std::mutex& TARNIX_MCP_LOCK() {
  static std::mutex lock;
  return lock;
}

std::string _tarnix_mcp_config_text(std::string_view node_id) {
  nlohmann::ordered_json server = nlohmann::ordered_json::object();
  server["command"] = TARNIX_BIN();
  server["args"] = nlohmann::ordered_json::array({"mcp"});
  server["env"] = nlohmann::ordered_json::object({{"TARNIX_NODE", std::string(node_id)}});
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["mcpServers"] = nlohmann::ordered_json::object({{"tarnix", std::move(server)}});
  return platform::json::dumps(doc, {.indent = 2, .ensure_ascii = true, .trailing_newline = true});
}

std::string tarnix_mcp_config_path(std::string_view node_id) {
  const fs::path& state = STATE_DIR();
  // An empty setting is a relative path like any other: the working folder.
  const fs::path folder = state.empty() ? fs::path(".") : state;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    throw platform::files::FileError("cannot create state folder " + folder.string() + ": " + ec.message(),
                                     ec.value());
  }
  const fs::path file = state / ("tarnix-mcp-" + platform::crypto::sha256_hex(node_id) + ".json");
  const std::string text = _tarnix_mcp_config_text(node_id);

  std::lock_guard guard(TARNIX_MCP_LOCK());
  try {
    // Bytes that are not UTF-8 cannot equal the text; they are replaced.
    if (platform::files::read_file(file) == text) return file.string();
  } catch (const platform::files::FileError&) {
    // Missing or unreadable: write it.
  }
  ensure_state_dir();
  // A temporary file of its own per write (created owner-only): two bridge
  // processes writing the same node at once cannot mix their bytes.
  platform::files::atomic_write(file, text, {.mode = 0600});
  ::chmod(file.c_str(), 0600);  // best effort: the file is used either way
  return file.string();
}

}  // namespace vardeko::config
