#include "vardeko/credential_upgrade_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::credential_upgrade_service {

using Json = nlohmann::ordered_json;

std::filesystem::path _path() { return config::STATE_DIR() / SERVICE_FILE; }

std::filesystem::path _drain_receipt_path(std::string_view profile) {
  return config::STATE_DIR() / ("credential-upgrade-drained-" + std::string(profile) + ".json");
}

namespace {

[[noreturn]] void _os_error(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A path text: absolute and free of control characters.
bool _path_value(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (!text.starts_with('/')) return false;
  for (unsigned char c : text) {
    if (c < 32) return false;
  }
  return true;
}

bool _optional_path(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() || it->is_null() || _path_value(*it);
}

bool _hex64(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool _runtime_generation_valid(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (!platform::utf8::is_valid(text)) return false;
  std::size_t length = platform::utf8::length(text);
  if (length < 1 || length > 128) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = platform::utf8::next(text, pos);
    if (!c || *c < 32 || *c == 127) return false;
  }
  return true;
}

bool _bound(const Json& record) {
  auto get = [&](const char* key) -> const Json* {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  const Json* version = get("version");
  if (!version || !version->is_number_integer() || *version != 1) return false;
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(config::STATE_DIR(), ec);
  const Json* state_dir = get("state_dir");
  if (ec || !state_dir || !state_dir->is_string() || *state_dir != resolved.string()) return false;
  const Json* uid = get("uid");
  if (!uid || !uid->is_number_integer() || uid->get<long long>() != static_cast<long long>(::getuid())) return false;
  const Json* phase = get("phase");
  if (!phase || !(*phase == "preparing" || *phase == "draining" || *phase == "committed")) return false;
  const Json* candidate = get("candidate_path");
  if (!candidate || !_path_value(*candidate)) return false;
  const Json* digest = get("candidate_digest");
  if (!digest || !_hex64(*digest)) return false;
  if (!_optional_path(record, "tarnix_bin")) return false;
  if (const Json* blocked = get("blocked_context_override"); blocked && !blocked->is_boolean()) return false;
  return _optional_path(record, "bin_dir") && _optional_path(record, "prior_runtime");
}

bool _runtime_consistent(const Json& record) {
  auto it = record.find("runtime_activation");
  std::optional<std::string> activation;
  if (it != record.end()) {
    if (!(it->is_string() && (*it == "pending" || *it == "start_required" || *it == "verified"))) return false;
    activation = it->get<std::string>();
  }
  if (auto requested = record.find("runtime_start_requested"); requested != record.end()) {
    if (!activation || !requested->is_boolean()) return false;
  }
  auto generation = record.find("runtime_generation");
  if (activation == "verified") return generation != record.end() && _runtime_generation_valid(*generation);
  return generation == record.end();
}

}  // namespace

std::optional<Json> _read() {
  const auto path = _path();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    _os_error("cannot inspect " + path.string());
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0 ||
      info.st_size > MAX_RECORD_BYTES) {
    throw ValueError(std::string(INVALID_FILE_MESSAGE));
  }
  auto text = platform::files::read_file_if_exists(path);
  if (!text) return std::nullopt;
  if (!platform::utf8::is_valid(*text)) throw ValueError("upgrade service file is not UTF-8");
  Json record;
  try {
    record = Json::parse(*text);
  } catch (const Json::parse_error& error) {
    throw ValueError(error.what());
  }
  if (!record.is_object() || !_bound(record)) throw ValueError(std::string(INVALID_BINDING_MESSAGE));
  if (!_runtime_consistent(record)) throw ValueError(std::string(INVALID_RUNTIME_MESSAGE));
  return record;
}

void _private_write(const std::filesystem::path& path, std::string_view text) {
  const auto folder = path.parent_path();
  if (!std::filesystem::exists(folder)) {
    std::filesystem::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) _os_error("cannot create " + folder.string());
  }
  const auto temp = folder / (path.filename().string() + "." + platform::crypto::uuid4_hex() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) _os_error("cannot create " + temp.string());
  struct Cleanup {
    const std::filesystem::path& temp;
    ~Cleanup() { ::unlink(temp.c_str()); }
  } cleanup{temp};
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      _os_error("cannot write " + temp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    _os_error("cannot sync " + temp.string());
  }
  if (::close(fd) != 0) _os_error("cannot close " + temp.string());
  if (::rename(temp.c_str(), path.c_str()) != 0) _os_error("cannot replace " + path.string());
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    int rc = ::fsync(dir);
    int saved = errno;
    ::close(dir);
    errno = saved;
    if (rc != 0) _os_error("cannot sync " + folder.string());
  }
}

void acknowledge_drain(std::string_view profile) {
  auto record = _read();
  if (!record) return;
  auto phase = record->find("phase");
  if (phase == record->end() || *phase != "draining") return;
  auto paused = record->find("paused_profiles");
  if (paused == record->end() || !paused->is_array()) return;
  bool listed = false;
  for (const auto& slug : *paused) listed = listed || (slug.is_string() && slug == profile);
  if (!listed) return;

  Json receipt = Json::object();
  auto nonce = record->find("drain_nonce");
  receipt["nonce"] = nonce == record->end() ? Json(nullptr) : *nonce;
  receipt["pid"] = static_cast<long long>(::getpid());
  auto offset = state::read_offset(profile);
  receipt["offset"] = offset ? Json(*offset) : Json(nullptr);
  _private_write(_drain_receipt_path(profile), platform::json::dumps(receipt));
}

}  // namespace vardeko::credential_upgrade_service
