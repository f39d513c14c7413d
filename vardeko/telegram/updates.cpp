#include "vardeko/telegram/updates.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/telegram/rich_message.hpp"

namespace vardeko::telegram {

namespace {

using Json = nlohmann::ordered_json;

const Json& absent() {
  static const Json value;
  return value;
}

// The member `key` of an object; null when it is missing or `value` is no
// object (so a container of the wrong kind reads as empty).
const Json& member(const Json& value, std::string_view key) {
  if (!value.is_object()) return absent();
  auto it = value.find(key);
  return it == value.end() ? absent() : *it;
}

// Null, false, 0, "", [] and {}.
bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

// A JSON integer (never a boolean) that fits 64 signed bits.
std::optional<long long> integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<long long> positive_integer(const Json& value) {
  auto n = integer(value);
  if (n && *n > 0) return n;
  return std::nullopt;
}

std::optional<std::string> text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

bool is_blank(std::string_view value) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    auto c = platform::utf8::next(value, pos);
    if (!c || !platform::unicode::is_space(*c)) return false;
  }
  return true;
}

std::string after_last_slash(std::string value) {
  std::replace(value.begin(), value.end(), '\\', '/');
  std::size_t slash = value.rfind('/');
  return slash == std::string::npos ? value : value.substr(slash + 1);
}

constexpr std::array<std::string_view, 4> FILE_KEYS = {"document", "video", "audio", "voice"};

// A file's "file_id" when it is non-empty text.
std::optional<std::string> file_id_of(const Json& file) {
  const Json& id = member(file, "file_id");
  if (!id.is_string() || is_empty(id)) return std::nullopt;
  return id.get<std::string>();
}

// The printable characters of the last path component of a replied-to file's
// name, at most REPLY_FILE_NAME_MAX of them; none when nothing is left.
std::optional<std::string> reply_file_name(const Json& file) {
  const Json& raw = member(file, "file_name");
  if (!raw.is_string()) return std::nullopt;
  std::string last = after_last_slash(raw.get<std::string>());
  std::string kept;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < last.size() && count < REPLY_FILE_NAME_MAX) {
    auto c = platform::utf8::next(last, pos);
    if (!c || !platform::unicode::is_printable(*c)) continue;
    platform::utf8::append(kept, *c);
    ++count;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<ReplyAttachment> reply_attachment(const Json& message) {
  const Json& photo = member(message, "photo");
  if (photo.is_array() && std::any_of(photo.begin(), photo.end(), [](const Json& e) { return e.is_object(); })) {
    return ReplyAttachment{.kind = "photo"};
  }
  for (std::string_view key : FILE_KEYS) {
    const Json& file = member(message, key);
    if (file.is_object()) return ReplyAttachment{.kind = std::string(key), .file_name = reply_file_name(file)};
  }
  const Json& caption = member(message, "caption");
  if (caption.is_string() && !is_blank(caption.get_ref<const std::string&>())) {
    return ReplyAttachment{.kind = "media"};
  }
  return std::nullopt;
}

// Unicode white space off both ends.
std::string trimmed(std::string_view value) {
  std::u32string code_points = platform::utf8::decode(value);
  auto first = std::find_if(code_points.begin(), code_points.end(),
                            [](char32_t c) { return !platform::unicode::is_space(c); });
  auto last = std::find_if(code_points.rbegin(), code_points.rend(),
                           [](char32_t c) { return !platform::unicode::is_space(c); }).base();
  if (first >= last) return {};
  return platform::utf8::encode(std::u32string_view(&*first, static_cast<std::size_t>(last - first)));
}

bool is_ascii_alnum(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Cuts `stem` so that stem, suffix and extension fit ATTACHMENT_NAME_MAX; an
// extension too long to keep whole is cut with the stem. All ASCII here.
std::string bounded_name(std::string stem, std::string extension, std::string_view suffix) {
  if (extension.size() > ATTACHMENT_EXTENSION_MAX) {
    stem += extension;
    extension.clear();
  }
  std::size_t room = ATTACHMENT_NAME_MAX - suffix.size() - extension.size();
  if (stem.size() > room) stem.resize(room);
  return stem + std::string(suffix) + extension;
}

// Name from the message's file name: steps up to the character filter; empty
// when nothing is left.
std::string cleaned_file_name(const std::optional<std::string>& file_name) {
  std::string name = after_last_slash(trimmed(file_name.value_or("")));
  name.erase(0, name.find_first_not_of('.'));  // everything when all dots
  if (name.empty()) return {};
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto c = platform::utf8::next(name, pos);
    bool kept = c && (is_ascii_alnum(*c) || *c == '.' || *c == '_' || *c == '-');
    out += kept ? static_cast<char>(*c) : '_';
  }
  return out;
}

// The extension of the last path component of `remote_path`, lower-cased and
// reduced to ASCII letters, digits and dots; empty when that component has no
// dot after a character other than ".".
std::string remote_extension(std::string_view remote_path) {
  std::size_t slash = remote_path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view before = last.substr(0, dot);
  if (before.find_first_not_of('.') == std::string_view::npos) return {};
  std::string extension;
  for (char32_t c : platform::utf8::decode(platform::unicode::lower(last.substr(dot)))) {
    if (is_ascii_alnum(c) || c == '.') extension += static_cast<char>(c);
  }
  return extension;
}

}  // namespace

std::optional<Attachment> _attachment_from_message(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const Json& photo = member(message, "photo");
  if (photo.is_array() && !photo.empty()) {
    const Json& largest = photo.back();
    if (auto id = file_id_of(largest)) {
      return Attachment{.kind = "photo",
                        .file_id = *id,
                        .file_name = std::nullopt,
                        .mime_type = "image/jpeg",
                        .file_size = integer(member(largest, "file_size"))};
    }
  }
  for (std::string_view key : FILE_KEYS) {
    const Json& file = member(message, key);
    auto id = file.is_object() ? file_id_of(file) : std::nullopt;
    if (!id) continue;
    return Attachment{.kind = std::string(key),
                      .file_id = *id,
                      .file_name = text(member(file, "file_name")),
                      .mime_type = text(member(file, "mime_type")),
                      .file_size = integer(member(file, "file_size"))};
  }
  return std::nullopt;
}

std::optional<ReplyTarget> _reply_target_from_message(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const Json& sender = member(message, "from");
  const Json& is_bot = member(sender, "is_bot");
  ReplyTarget target{
      .message_id = positive_integer(member(message, "message_id")),
      .from_id = positive_integer(member(sender, "id")),
      .from_is_bot = is_bot.is_boolean() && is_bot.get<bool>(),
      .text = text(member(message, "text")),
      .caption = text(member(message, "caption")),
      .attachment = reply_attachment(message),
  };
  bool worth_keeping = target.message_id || (target.text && !target.text->empty()) ||
                       (target.caption && !target.caption->empty()) || target.attachment;
  if (!worth_keeping) return std::nullopt;
  return target;
}

std::optional<Update> _parse_update(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto update_id = integer(member(item, "update_id"));
  if (!update_id) return std::nullopt;

  const Json* message = &absent();
  if (const Json& fresh = member(item, "message"); !is_empty(fresh)) {
    message = &fresh;
  } else if (const Json& edited = member(item, "edited_message"); !is_empty(edited)) {
    message = &edited;
  }
  // member() reads a message, chat or sender that is no object as empty.
  const Json& chat = member(*message, "chat");
  const Json& sender = member(*message, "from");

  std::optional<std::string> message_text;
  const Json& raw_text = member(*message, "text");
  if (raw_text.is_string() && !is_blank(raw_text.get_ref<const std::string&>())) {
    message_text = raw_text.get<std::string>();
  } else {
    message_text = _render_rich_message(member(*message, "rich_message"));
  }

  const Json& raw_message_id = member(*message, "message_id");
  std::optional<long long> message_id =
      raw_message_id.is_boolean() ? std::optional<long long>(raw_message_id.get<bool>() ? 1 : 0) : integer(raw_message_id);

  const Json& album = member(*message, "media_group_id");
  return Update{
      .update_id = *update_id,
      .chat_id = integer(member(chat, "id")),
      .from_id = integer(member(sender, "id")),
      .chat_type = text(member(chat, "type")),
      .text = std::move(message_text),
      .raw = profiles::JsonValue(item),
      .message_id = message_id,
      .caption = text(member(*message, "caption")),
      .attachment = _attachment_from_message(*message),
      .reply_to = _reply_target_from_message(member(*message, "reply_to_message")),
      .media_group_id = album.is_string() && !is_empty(album) ? text(album) : std::nullopt,
      .message_thread_id = positive_integer(member(*message, "message_thread_id")),
  };
}

std::string _safe_attachment_name(std::string_view file_id, std::string_view remote_path,
                                  const std::optional<std::string>& file_name) {
  std::string name = cleaned_file_name(file_name);
  if (!name.empty()) {
    std::string tag(1, '-');
    tag.append(platform::crypto::sha256_hex(file_id), 0, ATTACHMENT_TAG_DIGITS);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return bounded_name(name, "", tag);
    return bounded_name(name.substr(0, dot), name.substr(dot), tag);
  }
  std::string stem;
  for (char c : file_id) {
    if (is_ascii_alnum(static_cast<unsigned char>(c))) stem += c;
  }
  if (stem.empty()) stem = "file";
  return bounded_name(stem, remote_extension(remote_path), "");
}

}  // namespace vardeko::telegram
