#include "vardeko/passcode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::passcode {
namespace {

constexpr std::string_view B64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  auto at = B64_ALPHABET.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Python's reading of a repeated key: the last value wins.
nlohmann::ordered_json last_value_wins(platform::json::Members&& members) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (auto& [key, value] : members) object[key] = std::move(value);
  return object;
}

bool is_integer(const nlohmann::ordered_json& value) {
  return value.is_number_integer();  // booleans and numbers with a fraction or exponent are not
}

std::string os_message(const std::string& what, const std::filesystem::path& path, int error_number) {
  return what + " " + path.string() + ": " + std::strerror(error_number);
}

}  // namespace

std::filesystem::path _path() { return config::STATE_DIR() / "passcode.json"; }

bool is_configured() {
  struct stat info {};
  return ::lstat(_path().c_str(), &info) == 0;
}

std::optional<nlohmann::ordered_json> _load_raw() {
  if (!is_configured()) return std::nullopt;
  std::string text;
  try {
    text = platform::files::read_file(_path());
  } catch (const platform::files::FileError&) {
    return nlohmann::ordered_json::object();
  }
  nlohmann::ordered_json value;
  try {
    // Bytes that are not UTF-8 fail here like any other damage: the file then
    // counts as configured but invalid, which keeps the lock closed.
    value = platform::json::loads(text, {.object_builder = last_value_wins});
  } catch (const platform::json::JsonReadError&) {
    return nlohmann::ordered_json::object();
  }
  if (!value.is_object()) return nlohmann::ordered_json::object();
  return value;
}

std::string _b64encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += B64_ALPHABET[(n >> 18) & 63];
    out += B64_ALPHABET[(n >> 12) & 63];
    out += B64_ALPHABET[(n >> 6) & 63];
    out += B64_ALPHABET[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += B64_ALPHABET[(n >> 18) & 63];
    out += B64_ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? B64_ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> _b64decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pads = 0;
  while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
  if (pads > 2) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pads; ++i) {
    int v = b64_value(text[i]);
    if (v < 0) return std::nullopt;  // also a pad character before the end
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<Verifier> _parse_verifier(const std::optional<nlohmann::ordered_json>& data) {
  if (!data || !data->is_object() || data->empty()) return std::nullopt;
  const auto& d = *data;
  auto version = d.find("version");
  if (version == d.end() || !version->is_number() || version->get<double>() != VERSION) return std::nullopt;
  auto kdf = d.find("kdf");
  if (kdf == d.end() || !kdf->is_string() || kdf->get<std::string>() != KDF) return std::nullopt;
  auto iterations = d.find("iterations");
  if (iterations == d.end() || !is_integer(*iterations)) return std::nullopt;
  long long count = 0;
  if (iterations->is_number_unsigned()) {
    if (iterations->get<unsigned long long>() > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
    count = static_cast<long long>(iterations->get<unsigned long long>());
  } else {
    count = iterations->get<long long>();
  }
  if (count <= 0 || count > INT_MAX) return std::nullopt;
  auto salt_text = d.find("salt_b64");
  auto hash_text = d.find("hash_b64");
  if (salt_text == d.end() || hash_text == d.end() || !salt_text->is_string() || !hash_text->is_string()) {
    return std::nullopt;
  }
  auto salt = _b64decode_strict(salt_text->get<std::string>());
  auto expected = _b64decode_strict(hash_text->get<std::string>());
  if (!salt || !expected || salt->empty() || expected->empty()) return std::nullopt;
  auto updated = d.find("updated");
  return Verifier{.iterations = count,
                  .salt = std::move(*salt),
                  .expected = std::move(*expected),
                  .updated = updated != d.end() && updated->is_string() ? updated->get<std::string>() : ""};
}

std::string _derive(std::string_view passcode, std::string_view salt, std::optional<long long> iterations) {
  return platform::crypto::pbkdf2_hmac_sha256(passcode, salt, iterations.value_or(ITERATIONS), 32);
}

std::string _now_iso() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void _atomic_write_json(const nlohmann::ordered_json& data) {
  config::ensure_state_dir();
  auto path = _path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw OSError(os_message("cannot create folder for", path, ec.value()), ec.value());
  std::string text = platform::json::dumps(data, {.indent = 2, .ensure_ascii = true, .sort_keys = true,
                                                  .trailing_newline = true});
  // A temporary name of its own for every write (never one shared name), so
  // two writers cannot interleave their bytes in one temporary file.
  platform::files::atomic_write(path, text, {.mode = 0600, .create_parents = false});
  if (::chmod(path.c_str(), 0600) != 0) {
    int error_number = errno;
    throw OSError(os_message("cannot restrict", path, error_number), error_number);
  }
}

void set_passcode(std::string_view passcode) {
  if (platform::utf8::length(passcode) < MIN_LENGTH) {
    throw PasscodeError("passcode must be at least " + std::to_string(MIN_LENGTH) + " characters.");
  }
  std::string salt = platform::crypto::random_bytes(SALT_BYTES);
  std::string key = _derive(passcode, salt, ITERATIONS);
  nlohmann::ordered_json data = {{"version", VERSION},
                                 {"kdf", std::string(KDF)},
                                 {"iterations", ITERATIONS},
                                 {"salt_b64", _b64encode(salt)},
                                 {"hash_b64", _b64encode(key)},
                                 {"updated", _now_iso()}};
  try {
    _atomic_write_json(data);
  } catch (const platform::files::FileError& error) {
    throw PasscodeError(std::string("could not write passcode verifier: ") + error.what(), error.error_number());
  }
}

void clear() {
  auto path = _path();
  if (::unlink(path.c_str()) == 0) return;
  int error_number = errno;
  if (error_number == ENOENT) return;
  throw PasscodeError("could not remove passcode verifier: " + os_message("cannot remove", path, error_number),
                      error_number);
}

bool verify(std::string_view passcode) {
  auto record = _parse_verifier(_load_raw());
  if (!record) return false;
  std::string derived = _derive(passcode, record->salt, record->iterations);
  // A stored key of another length never matches; constant_time_equal answers
  // false for it without looking at the bytes.
  return platform::crypto::constant_time_equal(derived, record->expected);
}

nlohmann::ordered_json metadata() {
  auto raw = _load_raw();
  if (!raw) return {{"configured", false}};
  auto record = _parse_verifier(raw);
  if (!record) return {{"configured", true}, {"valid", false}};
  return {{"configured", true},         {"valid", true},
          {"version", VERSION},         {"kdf", std::string(KDF)},
          {"iterations", record->iterations}, {"updated", record->updated}};
}

}  // namespace vardeko::passcode
