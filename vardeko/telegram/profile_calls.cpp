// Calls about the bot itself rather than a conversation: deleting a message,
// its command menu, its name and its profile photo; and the multipart upload
// that carries the photo.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::telegram {

namespace {


bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// A multipart header value: a quote or a line break could end the header
// early, so they are percent-escaped.
std::string header_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

bool blank_after_trim(std::string_view text) {
  for (char32_t c : platform::utf8::decode(text)) {
    if (!platform::unicode::is_space(c)) return false;
  }
  return true;
}

// JSON written with ", " and ": " between items and every character outside
// ASCII as an escape.
std::string spaced_json(const Json& value) { return platform::json::dumps(value); }

}  // namespace

long long _upload_socket_timeout(long long size) {
  const auto& settings = config::transport();
  const long long base = std::max(settings.UPLOAD_TIMEOUT, settings.HTTP_TIMEOUT);
  const long long extra = size > UPLOAD_TIMEOUT_FREE_BYTES ? (size - UPLOAD_TIMEOUT_FREE_BYTES) / UPLOAD_TIMEOUT_STEP_BYTES : 0;
  return std::min(base + extra, UPLOAD_TIMEOUT_MAX);
}

std::string _multipart_body(const FormFields& fields, const FileParts& files, std::string_view boundary) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + std::string(boundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + header_value(name) + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  for (const auto& [name, part] : files) {
    body += "--" + std::string(boundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + header_value(name) + "\"; filename=\"" +
            header_value(part.filename) + "\"\r\n";
    body += "Content-Type: " + header_value(part.content_type) + "\r\n\r\n";
    body += part.data + "\r\n";
  }
  body += "--" + std::string(boundary) + "--\r\n";
  return body;
}

Json TelegramClient::_api_multipart(std::string_view method, const FormFields& fields, const FileParts& files,
                                    const MultipartOptions& options) {
  auto collides = [&](const std::string& boundary) {
    for (const auto& field : fields) {
      if (field.second.find(boundary) != std::string::npos) return true;
    }
    for (const auto& file : files) {
      if (file.second.data.find(boundary) != std::string::npos) return true;
    }
    return false;
  };
  std::string boundary;
  for (int draw = 0; draw < 2 && boundary.empty(); ++draw) {
    std::string candidate = "vardeko-" + platform::crypto::random_hex(16);
    if (!collides(candidate)) boundary = candidate;
  }
  if (boundary.empty()) throw TelegramError(BOUNDARY_COLLISION_MESSAGE);
  PreparedRequest request{.url = _method_url(method),
                          .method = "POST",
                          .body = _multipart_body(fields, files, boundary),
                          .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}}};
  return _post(request, method, options.socket_timeout, {.kind = "send", .cancel = options.cancel});
}

bool TelegramClient::delete_message(long long chat_id, long long message_id) {
  Json result = _api("deleteMessage", {{"chat_id", std::to_string(chat_id)}, {"message_id", std::to_string(message_id)}},
                     {.socket_timeout = static_cast<double>(config::transport().DELETE_TIMEOUT)});
  return _truthy(result);
}

void TelegramClient::set_my_commands(const std::vector<std::pair<std::string, std::string>>& commands) {
  _set_my_commands(commands, nullptr);
}

void TelegramClient::set_my_commands(const std::vector<std::pair<std::string, std::string>>& commands,
                                     const Json& scope) {
  _set_my_commands(commands, &scope);
}

void TelegramClient::delete_my_commands() { _delete_my_commands(nullptr); }
void TelegramClient::delete_my_commands(const Json& scope) { _delete_my_commands(&scope); }

void TelegramClient::_set_my_commands(const std::vector<std::pair<std::string, std::string>>& commands,
                                      const Json* scope) {
  Json menu = Json::array();
  for (const auto& [command, description] : commands) {
    menu.push_back(Json{{"command", command}, {"description", platform::utf8::prefix(description, COMMAND_DESCRIPTION_MAX)}});
  }
  FormFields fields{{"commands", spaced_json(menu)}};
  if (scope) fields.emplace_back("scope", spaced_json(*scope));
  _api("setMyCommands", fields);
}

void TelegramClient::_delete_my_commands(const Json* scope) {
  FormFields fields;
  if (scope) fields.emplace_back("scope", spaced_json(*scope));
  _api("deleteMyCommands", fields);
}

bool TelegramClient::set_my_name(std::string_view name, std::string_view language_code) {
  if (blank_after_trim(name) || platform::utf8::length(name) > BOT_NAME_MAX) throw TelegramError(BOT_NAME_MESSAGE);
  return is_true(_api("setMyName", {{"name", std::string(name)}, {"language_code", std::string(language_code)}}));
}

std::string TelegramClient::get_my_name(std::string_view language_code) {
  Json result = _api("getMyName", {{"language_code", std::string(language_code)}});
  if (!result.is_object()) throw TelegramError("getMyName returned an unreadable name");
  if (result.contains("name") && result["name"].is_string()) return result["name"].get<std::string>();
  return {};
}

bool TelegramClient::set_my_profile_photo(std::string_view jpeg) {
  if (!jpeg.starts_with(std::string_view("\xFF\xD8\xFF", 3))) throw TelegramError(PROFILE_PHOTO_JPEG_MESSAGE);
  if (jpeg.size() > PROFILE_PHOTO_MAX_BYTES) throw TelegramError(PROFILE_PHOTO_SIZE_MESSAGE);
  Json result = _api_multipart(
      "setMyProfilePhoto", {{"photo", R"({"type":"static","photo":"attach://photo"})"}},
      {{"photo", {.filename = "profile.jpg", .content_type = "image/jpeg", .data = std::string(jpeg)}}},
      {.socket_timeout = static_cast<double>(_upload_socket_timeout(static_cast<long long>(jpeg.size())))});
  return is_true(result);
}

}  // namespace vardeko::telegram
