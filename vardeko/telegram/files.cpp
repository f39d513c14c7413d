// File transfer through the Bot API: media sends whose kind follows the
// bytes, native voice uploads that are confirmed as voice, and downloads
// that stay inside their folder and under their cap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/voice_retry.hpp"

namespace vardeko::telegram {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SAFE_NAME_MAX_BYTES = 120;
constexpr std::size_t SAFE_EXTENSION_MAX_BYTES = 16;
constexpr int NAME_ATTEMPTS = 1000;

bool is_safe_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string last_component(std::string_view text) {
  std::size_t cut = text.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

std::string content_type_of(const std::optional<std::string>& image, bool video) {
  if (image) return "image/" + *image;
  if (video) return "video/mp4";
  return "application/octet-stream";
}

std::string upload_name(const fs::path& path) {
  std::string name = path.filename().string();
  return name.empty() ? std::string("file") : name;
}

// One multipart upload of `data` as `field`.
Json upload(TelegramClient& client, std::string_view method, std::string_view field, long long chat_id,
            const fs::path& path, const std::string& content_type, const std::string& data,
            const std::optional<std::string>& caption) {
  FormFields fields{{"chat_id", std::to_string(chat_id)}};
  if (caption && !caption->empty()) fields.emplace_back("caption", *caption);
  return client._api_multipart(method, fields, {{std::string(field), FilePart{upload_name(path), content_type, data}}},
                               {.socket_timeout = static_cast<double>(_upload_socket_timeout(
                                    static_cast<long long>(data.size())))});
}

// The first bytes of a file a local server will read.
std::string read_head(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string head(SNIFF_HEAD_BYTES, '\0');
  ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

// A new file of mode 0600 in `dir` under `name`, or under "<stem>-<n><ext>"
// when that exists: an existing file, or a link planted at the name, is never
// written through.
std::pair<int, fs::path> create_new_file(const fs::path& dir, const std::string& name) {
  const fs::path base(name);
  const std::string stem = base.stem().string();
  const std::string extension = base.extension().string();
  for (int attempt = 1; attempt <= NAME_ATTEMPTS; ++attempt) {
    fs::path candidate = dir / (attempt == 1 ? name : stem + "-" + std::to_string(attempt) + extension);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, candidate};
    if (errno != EEXIST) {
      const int error = errno;
      throw OSError("cannot create " + candidate.string() + ": " + std::strerror(error), error);
    }
  }
  throw OSError("no free file name for " + name + " in " + dir.string(), EEXIST);
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      throw OSError("cannot write " + path.string() + ": " + std::strerror(error), error);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Removes the partly written file unless released.
class PartialFile {
 public:
  PartialFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  fs::path keep() {
    if (::close(std::exchange(fd_, -1)) != 0) {
      const int error = errno;
      throw OSError("cannot write " + path_.string() + ": " + std::strerror(error), error);
    }
    kept_ = true;
    return path_;
  }

 private:
  int fd_;
  fs::path path_;
  bool kept_ = false;
};

void make_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);  // a folder of another owner keeps its mode
}

// Copies the server's file into `out`, at most `limit` bytes.
void copy_local(const fs::path& source, PartialFile& out, long long limit) {
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw TelegramError(LOCAL_READ_FAILED_MESSAGE);
  std::string buffer(1 << 16, '\0');
  long long copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(in);
      throw TelegramError(LOCAL_READ_FAILED_MESSAGE);
    }
    if (n == 0) break;
    copied += n;
    if (copied > limit) {
      ::close(in);
      throw TelegramError(_exceeds_limit_message(limit));
    }
    try {
      write_all(out.fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), out.path());
    } catch (...) {
      ::close(in);
      throw;
    }
  }
  ::close(in);
}

}  // namespace

std::string _declared_too_large_message(long long size, long long limit) {
  return "attachment is too large (" + std::to_string(size) + " bytes > " + std::to_string(limit) + " limit)";
}

std::string _exceeds_limit_message(long long limit) {
  return "attachment exceeds the " + std::to_string(limit) + "-byte limit";
}

std::optional<std::string> _image_kind(std::string_view head) {
  for (const auto& [kind, signature] : IMAGE_SIGNATURES) {
    if (head.starts_with(signature)) return std::string(kind);
  }
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

bool _is_video(std::string_view head, const fs::path& path) {
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    const std::string_view brand = head.substr(8, 4);
    return std::find(NON_VIDEO_FTYP_BRANDS.begin(), NON_VIDEO_FTYP_BRANDS.end(), brand) == NON_VIDEO_FTYP_BRANDS.end();
  }
  if (head.starts_with(std::string_view("\x1A\x45\xDF\xA3", 4))) return true;  // Matroska, WebM
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "AVI ") return true;
  if (_image_kind(head)) return false;
  const std::string extension = platform::unicode::lower(path.extension().string());
  return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), extension) != VIDEO_EXTENSIONS.end();
}

std::string _safe_file_name(std::string_view file_id, std::string_view file_path,
                            const std::optional<std::string>& file_name) {
  std::string source;
  if (file_name && !last_component(*file_name).empty()) {
    source = last_component(*file_name);
  } else if (!last_component(file_path).empty()) {
    source = last_component(file_path);
  } else {
    source = last_component(file_id);
  }
  std::string name;
  for (char c : source) name += is_safe_name_char(c) ? c : '_';
  name.erase(0, name.find_first_not_of('.'));
  if (name.size() > SAFE_NAME_MAX_BYTES) {
    std::string extension = fs::path(name).extension().string();
    if (extension.size() > SAFE_EXTENSION_MAX_BYTES) extension.clear();
    name = name.substr(0, SAFE_NAME_MAX_BYTES - extension.size()) + extension;
  }
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

// --- media ------------------------------------------------------------------------

Json TelegramClient::send_media(long long chat_id, const fs::path& path, const MediaOptions& options) {
  const bool local = is_local();
  const long long photo_cap = local_api::caps_for(local).photo;
  if (!options.data) {
    // A local server reads a private staged upload itself; nothing else is
    // ever named to it by path.
    if (!local) throw TelegramError(MEDIA_BYTES_REQUIRED_MESSAGE);
    if (!local_api::is_private_upload_temp(path)) throw TelegramError(MEDIA_PATH_REFUSED_MESSAGE);
    const std::string head = read_head(path);
    const std::optional<std::string> image = _image_kind(head);
    std::error_code ec;
    const auto size = static_cast<long long>(fs::file_size(path, ec));
    FormFields fields{{"chat_id", std::to_string(chat_id)}};
    if (options.caption && !options.caption->empty()) fields.emplace_back("caption", *options.caption);
    auto by_path = [&](std::string_view method, std::string_view field) {
      FormFields with = fields;
      with.emplace_back(std::string(field), "file://" + path.string());
      return _api(method, with, {.socket_timeout = static_cast<double>(config::transport().LOCAL_TRANSFER_TIMEOUT)});
    };
    if (image && *image != "webp" && !ec && size <= photo_cap) {
      try {
        return by_path("sendPhoto", "photo");
      } catch (const TelegramError& refusal) {
        if (_is_photo_size_error(refusal)) {
          std::lock_guard lock(_state_mutex);
          _photo_size_notice = refusal.what();
        } else if (!_is_photo_content_error(refusal)) {
          throw;
        }
      }
    }
    if (_is_video(head, path)) {
      try {
        return by_path("sendVideo", "video");
      } catch (const TelegramError& refusal) {
        if (!_is_video_content_error(refusal)) throw;
      }
    }
    return by_path("sendDocument", "document");
  }

  const std::string& data = *options.data;
  const std::string_view head = std::string_view(data).substr(0, SNIFF_HEAD_BYTES);
  const std::optional<std::string> image = _image_kind(head);
  if (image && *image != "webp" && static_cast<long long>(data.size()) <= photo_cap) {
    try {
      return upload(*this, "sendPhoto", "photo", chat_id, path, content_type_of(image, false), data, options.caption);
    } catch (const TelegramError& refusal) {
      if (_is_photo_size_error(refusal)) {
        std::lock_guard lock(_state_mutex);
        _photo_size_notice = refusal.what();
      } else if (!_is_photo_content_error(refusal)) {
        throw;
      }
    }
  }
  if (_is_video(head, path)) {
    try {
      return upload(*this, "sendVideo", "video", chat_id, path, content_type_of(std::nullopt, true), data,
                    options.caption);
    } catch (const TelegramError& refusal) {
      if (!_is_video_content_error(refusal)) throw;
    }
  }
  return upload(*this, "sendDocument", "document", chat_id, path, content_type_of(image, false), data,
                options.caption);
}

std::optional<std::string> TelegramClient::take_photo_size_notice() {
  std::lock_guard lock(_state_mutex);
  return std::exchange(_photo_size_notice, std::nullopt);
}

// --- voice --------------------------------------------------------------------------

Json TelegramClient::_send_prepared_voice(long long chat_id, const fs::path& path,
                                          const voice_media::PreparedVoice* prepared,
                                          const PreparedVoiceOptions& options) {
  if (!prepared || prepared->data.empty()) throw VoiceNotSubmitted(VOICE_PREPARED_REQUIRED_MESSAGE);
  if (options.reply_to_message_id && *options.reply_to_message_id <= 0) {
    throw VoiceNotSubmitted(VOICE_REPLY_ID_MESSAGE);
  }
  if (options.message_thread_id && *options.message_thread_id <= 0) throw VoiceNotSubmitted(VOICE_TOPIC_ID_MESSAGE);
  if (voice_media::_cancelled(options.cancel)) throw VoiceNotSubmitted(VOICE_CANCELLED_BEFORE_UPLOAD);

  FormFields fields{{"chat_id", std::to_string(chat_id)}};
  if (options.message_thread_id) fields.emplace_back("message_thread_id", std::to_string(*options.message_thread_id));
  if (options.caption && !options.caption->empty()) fields.emplace_back("caption", *options.caption);
  if (options.reply_to_message_id) {
    fields.emplace_back("reply_parameters",
                        platform::json::dumps(Json{{"message_id", *options.reply_to_message_id}}));
  }
  const auto size = static_cast<long long>(prepared->data.size());
  Json result;
  try {
    result = _api_multipart("sendVoice", fields, {{"voice", FilePart{upload_name(path), "audio/ogg", prepared->data}}},
                            {.socket_timeout = static_cast<double>(_upload_socket_timeout(size)),
                             .cancel = options.cancel});
  } catch (const VoiceNotSubmitted&) {
    throw;
  } catch (const VoiceDeliveryUnknown&) {
    throw;
  } catch (const TelegramError&) {
    _throw_with_cause<VoiceDeliveryUnknown>(VOICE_UNCERTAIN_MESSAGE);
  }
  std::optional<TelegramMessageKind> kind;
  try {
    kind = confirmed_message(result).kind;
  } catch (const TelegramError&) {
    _throw_with_cause<VoiceDeliveryUnknown>(VOICE_NO_RECEIPT_MESSAGE);
  }
  if (kind != TelegramMessageKind::VOICE) throw VoiceDeliveryUnknown(VOICE_NO_RECEIPT_MESSAGE);
  return result;
}

Json TelegramClient::send_voice(long long chat_id, const fs::path& path, const SendVoiceOptions& options) {
  std::optional<std::string> data = options.data;
  if (!data) {
    try {
      data = platform::files::read_file(path);
    } catch (const platform::files::FileError& failure) {
      throw VoiceNotSubmitted(failure.what());
    }
  }
  voice_media::PreparedVoice prepared;
  try {
    prepared = voice_media::_prepare_voice(data, {.cancel = options.cancel});
  } catch (const voice_media::VoiceMediaError& refusal) {
    throw VoiceNotSubmitted(refusal.what());
  }
  return _send_prepared_voice(chat_id, path, &prepared,
                              {.caption = options.caption,
                               .reply_to_message_id = options.reply_to_message_id,
                               .message_thread_id = options.message_thread_id,
                               .cancel = options.cancel});
}

// --- downloads ----------------------------------------------------------------------

fs::path TelegramClient::download_file(const std::string& file_id, const fs::path& dest_dir,
                                       const DownloadOptions& options) {
  const bool local = is_local();
  const long long limit = options.max_bytes.value_or(local_api::caps_for(local).download);
  const Json file = _api("getFile", {{"file_id", file_id}});
  std::optional<long long> declared;
  if (file.is_object() && file.contains("file_size") && file["file_size"].is_number_integer()) {
    declared = file["file_size"].get<long long>();
    if (*declared > limit) throw TelegramError(_declared_too_large_message(*declared, limit));
  }
  const std::string file_path =
      file.is_object() && file.contains("file_path") && file["file_path"].is_string() ? file["file_path"].get<std::string>()
                                                                                       : std::string();

  std::optional<fs::path> source;
  std::string body;
  if (local) {
    try {
      source = local_api::jailed_download(file_path);
    } catch (const local_api::LocalApiError& refusal) {
      _throw_with_cause<TelegramError>(refusal.what());
    }
    if (options.notify && declared && *declared > config::transport().MAX_DOWNLOAD_BYTES) {
      options.notify(std::string(LARGE_LOCAL_COPY_NOTICE));
    }
  } else {
    if (file_path.empty()) throw TelegramError("getFile returned no file path");
    const PreparedRequest request{.url = _service_base() + "/file/bot" + _token + "/" + file_path, .method = "GET"};
    try {
      body = _open_request(request, static_cast<double>(config::transport().DOWNLOAD_TIMEOUT)).read();
    } catch (const platform::http::HttpStatusError& failure) {
      _throw_with_cause<TelegramError>("file download failed: HTTP " + std::to_string(failure.status()));
    } catch (const platform::http::TransportError& failure) {
      _throw_with_cause<TransientTelegramError>("file download transport error: " + failure.reason());
    } catch (const platform::http::SocketError& failure) {
      _throw_with_cause<TransientTelegramError>(std::string("file download socket error: ") + failure.what());
    }
    if (static_cast<long long>(body.size()) > limit) throw TelegramError(_exceeds_limit_message(limit));
  }

  make_private_dir(dest_dir);
  if (!local) {
    const fs::path& downloads = config::state_paths().DOWNLOAD_DIR;
    if (dest_dir == downloads || dest_dir.parent_path() == downloads) ::chmod(downloads.c_str(), 0700);
  }
  auto [fd, target] = create_new_file(dest_dir, _safe_file_name(file_id, file_path, options.file_name));
  PartialFile out(fd, target);
  if (source) {
    copy_local(*source, out, limit);
  } else {
    write_all(out.fd(), body, out.path());
  }
  return out.keep();
}

}  // namespace vardeko::telegram
