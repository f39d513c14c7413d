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

// The client's file operations, reached through these shapes; a client
// without them cannot transfer files at all.
inline constexpr std::string_view NO_FILE_TRANSFER_MESSAGE = "Telegram file transfer is not available";

template <class C>
nlohmann::ordered_json _send_media(C& client, long long chat_id, const std::filesystem::path& path,
                                   const std::optional<std::string>& data) {
  if constexpr (requires { client.send_media(chat_id, path, {.data = data}); }) {
    return client.send_media(chat_id, path, {.data = data});
  } else {
    throw base::UnsupportedChannelFeature(std::string(NO_FILE_TRANSFER_MESSAGE));
  }
}

template <class C, class N>
std::filesystem::path _download_file(C& client, const std::string& file_id, const std::filesystem::path& dest_dir,
                                     const std::optional<std::string>& file_name, const N& notify) {
  if constexpr (requires { client.download_file(file_id, dest_dir, {.file_name = file_name, .notify = notify}); }) {
    if (notify) return client.download_file(file_id, dest_dir, {.file_name = file_name, .notify = notify});
    return client.download_file(file_id, dest_dir, {.file_name = file_name});
  } else {
    throw base::UnsupportedChannelFeature(std::string(NO_FILE_TRANSFER_MESSAGE));
  }
}

template <class C>
std::optional<std::string> _take_notice(C& client) {
  if constexpr (requires { client.take_photo_size_notice(); }) {
    return client.take_photo_size_notice();
  } else {
    return std::nullopt;
  }
}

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
  return _send_media(*_client, chat_id, path, data);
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
  return _download_file(*_client, ref.remote_id, dest_dir, ref.file_name, notify);
}

std::optional<std::string> TelegramChannelAdapter::take_photo_size_notice() {
  std::optional<std::string> notice = _take_notice(*_client);
  if (!notice || !_has_visible_character(*notice)) return std::nullopt;
  return notice;
}

}  // namespace vardeko::channels::telegram
