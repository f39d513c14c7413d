#include "vardeko/local_api.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::local_api {

std::string _strip_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    std::optional<char32_t> c = platform::utf8::next(text, pos);
    if (c && platform::unicode::is_space(*c)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

namespace {

bool _is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text against http://(127.0.0.1|localhost):([0-9]{1,5}).
bool _match_loopback(std::string_view text, std::string_view& host, std::string_view& port) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return false;
  text.remove_prefix(scheme.size());
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (!_is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_api_base(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string text = _strip_space(*value);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty() || text == CLOUD_BASE) return std::nullopt;
  std::string_view host;
  std::string_view port;
  if (!_match_loopback(text, host, port)) throw LocalApiError(std::string(LOOPBACK_FORM_MESSAGE));
  long number = 0;
  for (char c : port) number = number * 10 + (c - '0');
  if (number < 1 || number > 65535) throw LocalApiError(std::string(PORT_RANGE_MESSAGE));
  return "http://" + std::string(host) + ":" + std::to_string(number);
}

template <typename Json>
  requires std::same_as<Json, nlohmann::ordered_json>
std::optional<std::string> normalize_api_base(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw LocalApiError(std::string(NOT_TEXT_MESSAGE));
  return normalize_api_base(std::optional<std::string_view>(value.template get_ref<const std::string&>()));
}

template std::optional<std::string> normalize_api_base<nlohmann::ordered_json>(const nlohmann::ordered_json&);

}  // namespace vardeko::local_api

// --- Transfer limits and private upload temporaries --------------------------------

namespace vardeko::local_api {

TransferCaps caps_for(bool local) {
  if (local) return TransferCaps{LOCAL_MAX_BYTES, LOCAL_MAX_BYTES, LOCAL_MAX_BYTES, LOCAL_MAX_BYTES};
  const auto& t = config::transport();
  return TransferCaps{t.MAX_DOWNLOAD_BYTES, t.MAX_UPLOAD_BYTES, t.MAX_PHOTO_BYTES, t.MAX_OUTBOX_BYTES};
}

std::filesystem::path data_dir() { return config::STATE_DIR() / "bot-api" / "data"; }

bool _inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

std::filesystem::path jailed_download(std::string_view file_path, const std::optional<std::filesystem::path>& data_root) {
  if (!file_path.starts_with('/')) throw LocalApiError(std::string(NOT_LOCAL_MODE_MESSAGE));
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::weakly_canonical(data_root.value_or(data_dir()), ec);
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(file_path), ec);
  if (root.empty() || resolved.empty() || !_inside(resolved, root)) {
    throw LocalApiError(std::string(OUTSIDE_DATA_DIR_MESSAGE));
  }
  if (!std::filesystem::is_regular_file(resolved, ec)) throw LocalApiError(std::string(FILE_MISSING_MESSAGE));
  return resolved;
}

std::filesystem::path _private_upload_root() { return config::STATE_DIR() / "bot-api" / "tmp"; }

namespace {

inline constexpr std::string_view UNSAFE_ROOT_MESSAGE = "refusing an unsafe or symlink upload directory";
inline constexpr std::string_view TRAVERSAL_MESSAGE = "refusing traversal in a private upload path";
inline constexpr std::string_view OUTSIDE_MESSAGE = "refusing a file outside the private upload directory";
inline constexpr std::string_view UNOWNED_PATH_MESSAGE = "refusing an unowned private upload path";
inline constexpr std::string_view UNOWNED_DIR_MESSAGE = "refusing an unowned private upload directory";
inline constexpr std::string_view UNSAFE_NAME_MESSAGE = "upload filename must be a safe basename";

// The components of `path` made absolute, without "." and empty ones.
std::vector<std::string> _components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::absolute(path)) {
    std::string name = part.string();
    if (name.empty() || name == "." || name == "/") continue;
    parts.push_back(name);
  }
  return parts;
}

bool _upload_folder_name(std::string_view name) {
  if (name.size() != _UPLOAD_TEMP_PREFIX.size() + 32 || !name.starts_with(_UPLOAD_TEMP_PREFIX)) return false;
  for (char c : name.substr(_UPLOAD_TEMP_PREFIX.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void _check_upload_filename(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos) {
    throw LocalApiError(std::string(UNSAFE_NAME_MESSAGE));
  }
}

// A directory descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The upload root opened without creating anything: the state folder may be
// reached through links, "bot-api" and "tmp" must be real folders.
int _open_upload_root() {
  int held = ::open(config::STATE_DIR().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held < 0) throw LocalApiError(std::string(UNSAFE_ROOT_MESSAGE));
  for (const char* name : {"bot-api", "tmp"}) {
    int next = ::openat(held, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(held);
    if (next < 0) throw LocalApiError(std::string(UNSAFE_ROOT_MESSAGE));
    held = next;
  }
  return held;
}

bool _owned_upload_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::getuid();
}

}  // namespace

std::vector<std::string> _private_temp_parts(const std::filesystem::path& path) {
  std::vector<std::string> parts = _components(path);
  for (const auto& part : parts) {
    if (part == "..") throw LocalApiError(std::string(TRAVERSAL_MESSAGE));
  }
  std::vector<std::string> root = _components(_private_upload_root());
  if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) {
    throw LocalApiError(std::string(OUTSIDE_MESSAGE));
  }
  std::vector<std::string> below(parts.begin() + static_cast<std::ptrdiff_t>(root.size()), parts.end());
  if (below.size() == 1 && below[0].starts_with(_UPLOAD_TEMP_PREFIX)) return below;
  if (below.size() == 2 && _upload_folder_name(below[0])) {
    _check_upload_filename(below[1]);
    return below;
  }
  throw LocalApiError(std::string(UNOWNED_PATH_MESSAGE));
}

bool is_private_upload_temp(const std::filesystem::path& path) {
  try {
    std::vector<std::string> parts = _private_temp_parts(path);
    Fd root(_open_upload_root());
    int parent = root.fd;
    std::optional<Fd> folder;
    if (parts.size() == 2) {
      folder.emplace(::openat(root.fd, parts[0].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder->fd < 0) return false;
      struct stat info {};
      if (::fstat(folder->fd, &info) != 0) return false;
      if (info.st_uid != ::getuid() || (info.st_mode & 07777) != 0700) {
        throw LocalApiError(std::string(UNOWNED_DIR_MESSAGE));
      }
      parent = folder->fd;
    }
    struct stat leaf {};
    if (::fstatat(parent, parts.back().c_str(), &leaf, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return _owned_upload_file(leaf);
  } catch (const std::runtime_error&) {
    // LocalApiError refusals and failed file-system calls alike.
    return false;
  }
}

}  // namespace vardeko::local_api
