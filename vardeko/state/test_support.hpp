#pragma once
// Test support for the conversation state files: the copies a writer keeps of
// a damaged file beside it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace vardeko::state::testing_state {

// The files beside `path` named "<name>.damaged-...", sorted by name.
inline std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::string prefix = path.filename().string() + ".damaged-";
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace vardeko::state::testing_state
