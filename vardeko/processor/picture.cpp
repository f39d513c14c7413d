// The bot picture command: /pic with a photo, or /pic and then a photo within
// ten minutes, sets the bot's Telegram profile photo. The pending-picture step
// of intake decides which later message belongs to an armed wait.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "vardeko/access/reach.hpp"
#include "vardeko/agent/stream_util.hpp"
#include "vardeko/botpic.hpp"
#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/channels/telegram/ingress.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::processor {

namespace fs = std::filesystem;
using channels::base::AttachmentRef;
using channels::base::ChannelError;
using channels::base::ChannelPolicyError;

namespace {

constexpr std::string_view ESCAPES_ROOT_MESSAGE = "Attachment destination escapes download root";
constexpr std::size_t MAX_PIC_ALBUMS = 32;

std::string id_text(const UserId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return std::to_string(*number);
  return std::get<std::string>(id);
}

// Whether `inner`, resolved, lies strictly below `outer`, resolved.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  if (inner == outer) return false;
  auto [mismatch, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return mismatch == outer.end();
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) throw ChannelPolicyError(std::string(ESCAPES_ROOT_MESSAGE));
  // weakly_canonical keeps a trailing separator as an empty last element.
  if (!out.empty() && out.filename().empty()) out = out.parent_path();
  return out;
}

bool has_group(const InboundMessage& update) { return update.media_group_id && !update.media_group_id->empty(); }

}  // namespace

botpic::WaitKey MessageProcessor::_pic_key(const AuthContext& ctx) {
  return {_profile, _address(ctx).conversation_id, id_text(ctx.user_id)};
}

std::optional<botpic::WaitKey> MessageProcessor::_pic_album_token(const InboundMessage& update) const {
  if (!has_group(update)) return std::nullopt;
  return botpic::WaitKey{_profile, update.address.conversation_id, *update.media_group_id};
}

void MessageProcessor::_audit_pic(const AuthContext& ctx, std::string_view outcome, std::string_view detail) {
  std::string line = _profile + " bot-picture user=" + id_text(ctx.user_id) + " outcome=" + std::string(outcome);
  if (!detail.empty()) line += " reason=" + std::string(detail);
  _log_event(line);
}

std::optional<std::string> MessageProcessor::_take_pic(const InboundMessage& update, const AuthContext& ctx,
                                                       std::string_view text, std::string_view command) {
  std::string caption = update.attachment ? agent::stream_util::strip(update.caption.value_or("")) : std::string();
  std::string caption_command = caption.empty() ? std::string() : _command_name(caption);
  botpic::WaitKey key = _pic_key(ctx);
  if (auto token = _pic_album_token(update)) {
    // Later items of a refused album never reach a collection or a turn.
    if (std::find(_pic_albums.begin(), _pic_albums.end(), *token) != _pic_albums.end()) return "command:pic:album";
  }
  if ((command == "pic" && botpic::bare(text)) || (caption_command == "pic" && botpic::bare(caption))) {
    return _handle_pic(update, ctx);
  }
  if (command == "pic" || caption_command == "pic") {
    if (!update.attachment) return _pic_usage(ctx);
  }
  if (!_pic_waits.active(key, _now())) return std::nullopt;

  std::string name = command.empty() ? caption_command : std::string(command);
  if (!name.empty() && name != "pic") {
    _pic_waits.clear(key);
    if (has_group(update)) _remember_pic_album(update);
    if (!update.attachment || name == "name" || name == "bot") return std::nullopt;
    return _handle_command(caption.empty() ? text : std::string_view(caption), update, ctx);
  }
  if (has_group(update)) return _pic_album(ctx, update);
  if (update.attachment && caption.empty() &&
      botpic::image_code(update.attachment->kind, update.attachment->mime_type) == "ok") {
    return _handle_pic(update, ctx);
  }
  _pic_waits.clear(key);
  _send(ctx, botpic::user_reply("cancelled"));
  return "command:pic:cancelled";
}

std::string MessageProcessor::_handle_pic(const InboundMessage& update, const AuthContext& ctx) {
  if (ctx.group_chat_id) return "dropped:group-command";
  if (!is_port("telegram")) {
    _send(ctx, botpic::user_reply("unavailable"));
    return "command:pic:unavailable";
  }
  if (!access::can_rename(ctx)) {
    _pic_waits.clear(_pic_key(ctx));
    _send(ctx, botpic::user_reply("forbidden"));
    _audit_pic(ctx, "denied");
    return "command:pic:forbidden";
  }
  if (_intake.photo_collection_open && _intake.photo_collection_open(update, ctx).value_or(false)) {
    _pic_waits.clear(_pic_key(ctx));
    _send(ctx, botpic::user_reply("photos"));
    if (update.attachment && update.attachment->kind == "photo" && _intake.admit_photo) {
      _intake.admit_photo(update, ctx);
    }
    return "command:pic:photos";
  }
  if (has_group(update)) return _pic_album(ctx, update);
  if (!update.attachment) {
    _pic_waits.arm(_pic_key(ctx), _now());
    _send(ctx, botpic::user_reply("wait"));
    return "command:pic:wait";
  }
  if (botpic::image_code(update.attachment->kind, update.attachment->mime_type) != "ok") {
    _pic_waits.clear(_pic_key(ctx));
    _send(ctx, botpic::user_reply("bad-type"));
    return "command:pic:bad-type";
  }
  return _apply_pic(update, ctx, *update.attachment);
}

std::string MessageProcessor::_apply_pic(const InboundMessage& update, const AuthContext& ctx,
                                         const AttachmentRef& attachment) {
  _pic_waits.clear(_pic_key(ctx));
  if (attachment.file_size && *attachment.file_size > config::transport().MAX_DOWNLOAD_BYTES) {
    _send(ctx, botpic::user_reply("large"));
    _audit_pic(ctx, "large");
    return "command:pic:large";
  }
  // The folder comes from the message's delivery id: it must stay below the
  // download root, and so must the file the port writes there.
  const fs::path root = resolved(_download_root());
  const fs::path target = _port->download_directory(update.delivery_id, _download_root());
  if (!strictly_inside(resolved(target), root)) throw ChannelPolicyError(std::string(ESCAPES_ROOT_MESSAGE));

  fs::path local;
  try {
    local = _port->download_attachment(attachment, target);
  } catch (const ChannelError& error) {
    _log_event(_profile + " bot-picture download failed: " + channels::telegram::_error_type_name(error));
    _send(ctx, _port->attachment_failure_text(attachment, &error));
    _audit_pic(ctx, "download");
    return "command:pic:download";
  }
  if (!strictly_inside(resolved(local), resolved(target))) {
    throw ChannelPolicyError(std::string(ESCAPES_ROOT_MESSAGE));
  }

  std::string data;
  {
    struct Discard {
      MessageProcessor* self;
      const fs::path& path;
      ~Discard() { self->_discard_pic_file(path); }
    } discard{this, local};
    try {
      data = platform::files::read_file(local);
    } catch (const platform::files::FileError&) {
      _send(ctx, botpic::user_reply("prepare"));
      _audit_pic(ctx, "prepare");
      return "command:pic:prepare";
    }
  }

  std::string jpeg;
  try {
    jpeg = botpic::prepare_jpeg(data);
  } catch (const botpic::PicRejected& rejected) {
    _send(ctx, botpic::user_reply(rejected.code));
    _audit_pic(ctx, rejected.code);
    return "command:pic:" + rejected.code;
  }

  botpic::PicResult result;
  {
    std::lock_guard change(_rename_gate.lock_for(_profile));
    auto* telegram = dynamic_cast<channels::telegram::TelegramChannelAdapter*>(_port.get());
    result = botpic::apply(jpeg, [telegram](std::string_view bytes) {
      if (!telegram) throw vardeko::telegram::TelegramError("this channel port cannot set a bot photo");
      telegram->set_bot_photo(bytes);
    });
  }
  _send(ctx, botpic::user_reply(result.code));
  _audit_pic(ctx, result.code, result.detail);
  return result.code == "ok" ? "command:pic" : "command:pic:" + result.code;
}

std::string MessageProcessor::_pic_usage(const AuthContext& ctx) {
  _pic_waits.clear(_pic_key(ctx));
  _send(ctx, botpic::user_reply("usage"));
  return "command:pic:usage";
}

std::string MessageProcessor::_pic_album(const AuthContext& ctx, const InboundMessage& update) {
  _pic_waits.clear(_pic_key(ctx));
  auto token = _pic_album_token(update);
  if (token && std::find(_pic_albums.begin(), _pic_albums.end(), *token) != _pic_albums.end()) {
    return "command:pic:album";
  }
  _remember_pic_album(update);
  _send(ctx, botpic::user_reply("album"));
  return "command:pic:album";
}

void MessageProcessor::_remember_pic_album(const InboundMessage& update) {
  auto token = _pic_album_token(update);
  if (!token) return;
  if (std::find(_pic_albums.begin(), _pic_albums.end(), *token) == _pic_albums.end()) {
    _pic_albums.push_back(*token);
  }
  while (_pic_albums.size() > MAX_PIC_ALBUMS) _pic_albums.erase(_pic_albums.begin());
  _drop_open_pic_album(update);
}

void MessageProcessor::_drop_open_pic_album(const InboundMessage& update) {
  if (!_discard_open_photo_album || !has_group(update)) return;
  try {
    _discard_open_photo_album(update);
  } catch (const std::exception& error) {
    _log_event(_profile + " bot-picture album drop failed: " + channels::telegram::_error_type_name(error));
  }
}

void MessageProcessor::_discard_pic_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  const fs::path folder = path.parent_path();
  const fs::path root = _download_root();
  // Only the per-message folder, and only when nothing else is in it.
  if (folder != root && folder.parent_path() == root) fs::remove(folder, ec);
}

}  // namespace vardeko::processor
