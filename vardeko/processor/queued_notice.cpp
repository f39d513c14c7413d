// The notice a person gets when the agent starts on a message that had to
// wait in the turn queue behind a running turn.
#include "platform/utf8.hpp"
#include "vardeko/processor/harness_job.hpp"
#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view QUEUED_START_HEAD = "\xE2\x96\xB6\xEF\xB8\x8F Starting your earlier message";
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
constexpr std::string_view OPEN_QUOTE = ": \xE2\x80\x9C";
constexpr std::string_view CLOSE_QUOTE = "\xE2\x80\x9D";

}  // namespace

void MessageProcessor::_announce_queued_start(const AuthContext& ctx, std::string_view text) {
  std::string notice(QUEUED_START_HEAD);
  std::string preview = collapse_space(text);
  if (platform::utf8::length(preview) > static_cast<std::size_t>(QUEUED_START_PREVIEW)) {
    preview = strip_space(platform::utf8::prefix(preview, QUEUED_START_PREVIEW)) + std::string(ELLIPSIS);
  }
  if (!preview.empty()) notice += std::string(OPEN_QUOTE) + preview + std::string(CLOSE_QUOTE);
  // The notice is a courtesy: an unreachable chat must not cost the turn.
  try {
    _send(ctx, notice);
  } catch (const channels::base::ChannelError& error) {
    _log_event(_profile + " queued-start notice failed: " + error.what());
  }
}

}  // namespace vardeko::processor
