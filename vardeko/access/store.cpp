#include "vardeko/access/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/document.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/access/transaction.hpp"

namespace vardeko::access {
namespace fs = std::filesystem;

namespace {
using Json = nlohmann::ordered_json;

[[noreturn]] void _fail(const std::string& what, const fs::path& path, int error) {
  throw OSError("cannot " + what + " " + path.string() + ": " + std::strerror(error), error);
}

// None when nothing at all is at the path; a dangling link is something.
std::optional<std::string> _read_access_bytes(const fs::path& path) {
  try {
    return platform::files::read_file(path);
  } catch (const platform::files::FileError& error) {
    if (error.error_number() != ENOENT) throw;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) throw;
    return std::nullopt;
  }
}

Json _parse(const std::string& text) {
  if (!platform::utf8::is_valid(text)) throw ValueError("access file is not UTF-8");
  return platform::json::loads(text, {.object_builder = _unique_object, .max_depth = ACCESS_MAX_DEPTH});
}

bool _truthy(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

Json _payload(const Json& data) {
  Json payload = Json::object();
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) {
      if (key != "_invalid") payload[key] = value;
    }
  }
  auto users = data.is_object() ? data.find("users") : data.end();
  payload["users"] = users != data.end() && _truthy(&*users) ? *users : Json::object();
  auto home = data.is_object() ? data.find("tarnix_home") : data.end();
  if (home == data.end() || !_truthy(&*home)) payload.erase("tarnix_home");
  return payload;
}

bool _marked_invalid(const Json& data) {
  if (!data.is_object()) return false;
  auto marker = data.find("_invalid");
  return marker != data.end() && marker->is_boolean() && marker->get<bool>();
}

void _write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      _fail("write", path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void _sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) _fail("open folder", folder, errno);
  int rc = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (rc != 0) _fail("sync folder", folder, error);
}

void _replace(const fs::path& target, const Json& payload) {
  fs::path folder = target.parent_path();
  std::string name = (folder / ".access-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) _fail("create a temporary file in", folder, errno);
  fs::path temp = name;
  try {
    try {
      if (::fchmod(fd, 0600) != 0) _fail("set permissions of", temp, errno);
      _write_all(fd, _access_text(payload), temp);
      if (::fsync(fd) != 0) _fail("sync", temp, errno);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) _fail("close", temp, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) _fail("replace", target, errno);
    _sync_folder(folder.empty() ? fs::path(".") : folder);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) _fail("remove", temp, errno);
}

}  // namespace

std::string _access_text(const Json& payload) {
  return platform::json::dumps(payload, {.indent = 2, .ensure_ascii = true, .sort_keys = true});
}

Json _load(const LoadOptions& options) {
  try {
    fs::path path = access_file(options.channel);
    std::optional<std::string> text = _read_access_bytes(path);
    if (!text) return _default_data(options.channel);
    return _validate_data(_parse(*text), options.channel);
  } catch (const ValueError&) {  // AccessDataError, a refused channel name, not UTF-8
    if (options.strict) std::throw_with_nested(AccessDataError());
  } catch (const platform::json::JsonReadError&) {
    if (options.strict) std::throw_with_nested(AccessDataError());
  } catch (const OSError&) {
    if (options.strict) std::throw_with_nested(AccessDataError());
  }
  Json invalid = _default_data(options.channel);
  invalid["_invalid"] = true;
  return invalid;
}

void _write(const Json& data, const WriteOptions& options) {
  Json payload = _payload(data);
  if (_marked_invalid(data)) throw AccessDataError();
  Transaction held({.channel = options.channel});
  _load({.channel = options.channel, .strict = true});
  _validate_data(payload, options.channel);
  _replace(access_file(options.channel), payload);
}

}  // namespace vardeko::access
