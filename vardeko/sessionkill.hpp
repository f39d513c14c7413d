#pragma once
// Destruction of one agent session's stored history, for the /kill command.
// So far only the checks in front of any deletion live here: no id means
// nothing to do, and an id of a form no harness store uses is refused. The
// removal from the harness stores themselves is not in place yet; until it
// is, a real id reports a failure, so nobody is told a history was removed
// that is still on disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::sessionkill {

struct DestroyReport {
  long long removed = 0;
  bool failed = false;
  bool operator==(const DestroyReport&) const = default;
};

struct DestroyOptions {
  std::string harness{};
  std::optional<std::string> session_id{};
  std::optional<std::filesystem::path> cwd{};
};

// 1 to 128 characters: an ASCII letter or digit, then letters, digits, ".", "_" or "-".
bool _valid_session_id(std::string_view session_id);

DestroyReport destroy(const DestroyOptions& options);

}  // namespace vardeko::sessionkill
