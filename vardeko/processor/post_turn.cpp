// After a turn: the effort router's selection line, the decision notice, the
// filing of the owner's turns, and the clean-up of the turn's attachment.
// None of them changes the turn's outcome.
#include <system_error>

#include "vardeko/commands_settings.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/filing.hpp"
#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

using channels::base::ChannelError;

void MessageProcessor::_send_qim_selection(const AuthContext& ctx, const std::any& pick) {
  std::optional<commands_settings::QimSelection> selection;
  if (const auto* held = std::any_cast<commands_settings::QimSelection>(&pick)) selection = *held;
  auto line = commands_settings::selection_line(_profile, selection);
  if (!line || line->empty()) return;
  try {
    _send(ctx, *line);
  } catch (const ChannelError& error) {
    _log_event(_profile + " qim selection note send failed: " + error.what());
  }
}

void MessageProcessor::_send_decision_notice(const AuthContext& ctx, const std::optional<std::string>& line) {
  if (!line || line->empty()) return;
  try {
    _send(ctx, *line);
  } catch (const ChannelError& error) {
    _log_event(_profile + " decision notice send failed: " + error.what());
  }
}

void MessageProcessor::_file_owner_turn(std::string_view text, const AuthContext& ctx, std::string_view node_id,
                                        const std::optional<std::string>& tarnix_home, std::string_view conversation) {
  if (ctx.role != "owner") return;
  std::string request_id;
  if (ctx.inbound) {
    if (!ctx.inbound->delivery_id.empty()) {
      request_id = ctx.inbound->delivery_id;
    } else if (ctx.inbound->message_id && !ctx.inbound->message_id->empty()) {
      request_id = *ctx.inbound->message_id;
    }
  }
  try {
    filing::file_owner_turn(text, {.node_id = std::string(node_id),
                                   .home = tarnix_home,
                                   .request_id = request_id.empty() ? std::nullopt : std::optional(request_id),
                                   .persona = ctx.profile,
                                   .conversation = std::string(conversation)});
  } catch (...) {
    _log_event(_profile + " filing coordinator failed");
  }
}

bool MessageProcessor::_voice_files_kept() {
  // No voice setting here keeps the audio of voice notes.
  return false;
}

void MessageProcessor::_cleanup_attachment(const std::optional<std::string>& path, bool retain) {
  if (retain || !path || path->empty() || !config::transport().DELETE_ATTACHMENTS_AFTER_TURN) return;
  std::error_code error;
  auto root = std::filesystem::weakly_canonical(_download_root(), error);
  auto target = std::filesystem::weakly_canonical(*path, error);
  if (error) {
    _log_event(_profile + " attachment cleanup skipped for " + *path + ": " + error.message());
    return;
  }
  auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (root_end != root.end() || target_at == target.end()) {
    _log_event(_profile + " attachment cleanup skipped outside download dir: " + *path);
    return;
  }
  std::filesystem::remove(target, error);
  if (error) {
    _log_event(_profile + " attachment cleanup failed for " + *path + ": " + error.message());
    return;
  }
  // The attachment's own folder, when it lies below the download folder and is now empty.
  auto folder = target.parent_path();
  if (folder != root) std::filesystem::remove(folder, error);
}

}  // namespace vardeko::processor
