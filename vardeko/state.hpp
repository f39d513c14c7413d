#pragma once
// Conversation state store: each principal's state files under the state folder.
#include <filesystem>
#include <string_view>

namespace vardeko::state {

// Replaces `path` with `text` as a whole: the state folder is made sure of,
// missing folders are created, the text goes to "<name>.tmp" beside the target,
// is synced, and is renamed over the target. The temporary name is fixed per
// target, so callers serialise writes of one target. Errors reach the caller.
void _atomic_write(const std::filesystem::path& path, std::string_view text);

}  // namespace vardeko::state
