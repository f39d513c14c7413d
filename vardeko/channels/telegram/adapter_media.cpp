// The adapter's file transfers: pinned media sends, attachment downloads and
// the client's photo-size notice.
#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::channels::telegram {

using vardeko::telegram::TelegramClient;

namespace {

bool _has_visible_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = platform::utf8::next(text, pos);
    if (!c || !platform::unicode::is_space(*c)) return true;
  }
  return false;
}

}  // namespace

base::ChannelPort::DeliveryResult TelegramChannelAdapter::send_media(const base::ChannelAddress& to,
                                                                     const std::filesystem::path& path,
                                                                     const std::optional<std::string>& data) {
  // Bytes the caller read and vetted are what goes out; only a private
  // staging file that a local server reads itself may go by path.
  if (!data && !(uses_local_file_caps() && local_api::is_private_upload_temp(path))) {
    throw base::ChannelPolicyError(std::string(PINNED_MEDIA_MESSAGE));
  }
  const long long chat_id = _chat_id(to);
  return _client->send_media(chat_id, path, {.data = data});
}

std::filesystem::path TelegramChannelAdapter::download_attachment(const base::AttachmentRef& ref,
                                                                  const std::filesystem::path& dest_dir) {
  return download_attachment(ref, dest_dir, Notify{});
}

std::filesystem::path TelegramChannelAdapter::download_attachment(const base::AttachmentRef& ref,
                                                                  const std::filesystem::path& dest_dir,
                                                                  const Notify& notify) {
  if (!TELEGRAM_CAPABILITIES().inbound_media.contains(ref.kind)) {
    throw base::UnsupportedChannelFeature(std::string(UNSUPPORTED_ATTACHMENT_MESSAGE));
  }
  if (notify) return _client->download_file(ref.remote_id, dest_dir, {.file_name = ref.file_name, .notify = notify});
  return _client->download_file(ref.remote_id, dest_dir, {.file_name = ref.file_name});
}

std::optional<std::string> TelegramChannelAdapter::take_photo_size_notice() {
  std::optional<std::string> notice = _client->take_photo_size_notice();
  if (!notice || !_has_visible_character(*notice)) return std::nullopt;
  return notice;
}

}  // namespace vardeko::channels::telegram
