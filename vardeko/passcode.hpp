#pragma once
// The owner's passcode verifier: passcode.json in the state folder holds a
// random salt and a PBKDF2-HMAC-SHA256 key of the passcode, never the passcode
// itself. Anything at that path switches the passcode lock on; a file that
// cannot be read or does not validate keeps it on and lets no passcode in.
// Nothing is cached: every call asks the file system again, so a passcode set
// or cleared from the command line counts at the daemon's next message.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/errors.hpp"

namespace vardeko::passcode {

inline constexpr int VERSION = 1;
inline constexpr std::string_view KDF = "pbkdf2-hmac-sha256";
inline constexpr long long ITERATIONS = 600000;
inline constexpr std::size_t SALT_BYTES = 32;
inline constexpr std::size_t MIN_LENGTH = 8;

// A refusal or failure whose message is shown to the user unchanged; where an
// operating-system failure caused it, its errno is kept (0 otherwise).
class PasscodeError : public ValueError {
 public:
  explicit PasscodeError(const std::string& message, int error_number = 0)
      : ValueError(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// What a validated verifier file holds.
struct Verifier {
  long long iterations = 0;
  std::string salt{};      // raw bytes, non-empty
  std::string expected{};  // raw bytes of the derived key, non-empty
  std::string updated{};   // "" when the file has none

  bool operator==(const Verifier&) const = default;
};

// Whether anything at all lies at the verifier's path (a dangling link or a
// folder included); an error of the test itself counts as nothing there.
bool is_configured();

// {"configured": false}; {"configured": true, "valid": false}; or
// {"configured": true, "valid": true, "version", "kdf", "iterations", "updated"}.
nlohmann::ordered_json metadata();

// Writes a new verifier (fresh salt) for `passcode`, taken exactly as given.
// PasscodeError when it has fewer than MIN_LENGTH code points (nothing on disk
// changes) or the write fails.
void set_passcode(std::string_view passcode);

// Removes the entry at the verifier's path (a link itself, not its target);
// nothing there is success. PasscodeError when the removal fails.
void clear();

// Whether `passcode` (exactly as given) matches the stored verifier; false for
// a missing, unreadable or invalid file.
bool verify(std::string_view passcode);

// STATE_DIR/passcode.json, worked out anew on every call.
std::filesystem::path _path();

// None when nothing is at the path; an empty object when the entry cannot be
// read, is not JSON or not a JSON object; else the file's object.
std::optional<nlohmann::ordered_json> _load_raw();

// The verifier record of a value that passes every rule of the file format,
// else none. Counts above 2147483647 (more than the derivation takes) fail too.
std::optional<Verifier> _parse_verifier(const std::optional<nlohmann::ordered_json>& data);

// 32 bytes of PBKDF2-HMAC-SHA256 over the passcode's UTF-8 bytes; none for the
// count means ITERATIONS. std::invalid_argument for a count out of range.
std::string _derive(std::string_view passcode, std::string_view salt, std::optional<long long> iterations = {});

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string _now_iso();

// Writes `data` as the verifier file: keys sorted, two-space indent, ASCII,
// final line feed, mode 0600, atomically through a temporary file of its own.
// Throws OSError for the step that failed.
void _atomic_write_json(const nlohmann::ordered_json& data);

// Standard base64 with "=" padding, and its strict inverse (none for any
// character outside the alphabet, a missing or misplaced pad, or text after it).
std::string _b64encode(std::string_view bytes);
std::optional<std::string> _b64decode_strict(std::string_view text);

}  // namespace vardeko::passcode
