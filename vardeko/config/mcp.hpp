#pragma once
// How agents reach the desktop product's tool: the command that starts it,
// this installation's node, the permission rule for its MCP functions, and
// one small MCP configuration file per node in the state folder.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

struct McpSettings {
  // The desktop tool's command; a bare name is found on the starter's PATH.
  std::string TARNIX_BIN;
  // The desktop node this bridge works for; none when none is configured.
  std::optional<std::string> TARNIX_NODE;
};
McpSettings _make_mcp_settings(const LoadContext& context);
inline const McpSettings& mcp_settings() { return loaded<McpSettings, _make_mcp_settings>(); }
inline const std::string& TARNIX_BIN() { return mcp_settings().TARNIX_BIN; }
inline const std::optional<std::string>& TARNIX_NODE() { return mcp_settings().TARNIX_NODE; }

// Allows every function of the MCP server registered under "tarnix".
inline constexpr std::string_view TARNIX_MCP_ALLOW_RULE = "mcp__tarnix";

// Serialises the compare-and-write of the configuration files in this process.
std::mutex& TARNIX_MCP_LOCK();

// The exact bytes of a node's configuration file.
std::string _tarnix_mcp_config_text(std::string_view node_id);

// The path of the node's configuration file in the state folder
// ("tarnix-mcp-<sha256 of the node id>.json"), written (mode 0600) only when
// its content differs. Folder and write errors reach the caller.
std::string tarnix_mcp_config_path(std::string_view node_id);

}  // namespace vardeko::config
