#pragma once
// Filing an owner's turn with the desktop tool's filing coordinator.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace vardeko::filing {

inline constexpr int TIMEOUT_S = 15;

struct FileOptions {
  std::string node_id{};
  std::optional<std::string> home{};
  std::optional<std::string> request_id{};
  std::string persona{};
  std::string conversation{};
  // None: the configured desktop tool.
  std::optional<std::string> tarnix_bin{};
  // None: platform::process::run.
  std::function<platform::process::RunResult(const platform::process::RunOptions&)> run{};
};

// Files one owner turn: nothing for a blank text, one that begins with "/"
// after leading blanks, or a blank node id. The text goes to the tool's
// standard input; its output is not examined. Any failure (the 15-second
// limit included) is logged as "filing coordinator failed" and not raised.
void file_owner_turn(std::string_view text, const FileOptions& options);

}  // namespace vardeko::filing
