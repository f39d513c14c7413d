#pragma once
// The voice delivery ledger: every native voice note the bridge sends is one
// durable operation, keyed by its destination and the caller's operation id,
// so that a retried send never uploads a note twice. An upload whose outcome
// is not known stays "unknown" and blocks its id until someone reconciles
// it; a confirmed one answers every later send with its receipt. The ledger
// also keeps the conversation-context scope of each delivered voice note.
//
// Storage: one SQLite database in its own owner-only folder of the state
// folder, beside the per-operation lock files "voice-op-<key>" that make one
// operation exclusive across threads and processes.
#include <array>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "platform/file_lock.hpp"
#include "platform/sqlite.hpp"
#include "vardeko/external_delivery/destination.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::voice_delivery {

inline constexpr std::string_view RESERVED_NAMESPACE = "_vardeko/";
inline constexpr std::size_t MAX_OPERATION_ID_CHARS = 240;
// How long opening an operation waits for another holder of its lock.
inline constexpr int LOCK_WAIT_MS = 200;

inline constexpr std::string_view LEDGER_DIR_NAME = "voice-delivery";
inline constexpr std::string_view LEDGER_FILE_NAME = "ledger.sqlite3";
inline constexpr std::string_view LOCK_PREFIX = "voice-op-";

inline constexpr std::string_view RESERVED_MESSAGE = "operation ID uses a reserved runtime namespace";
inline constexpr std::string_view INVALID_ID_MESSAGE =
    "operation ID must be 1\xE2\x80\x93" "240 letters, digits or _ . : / -";  // an en dash
inline constexpr std::string_view BUSY_MESSAGE = "this voice operation is busy; check its status before retrying";
inline constexpr std::string_view UNKNOWN_MESSAGE =
    "voice delivery is unknown; inspect Telegram and use `vardeko speech reconcile` before retrying";
inline constexpr std::string_view PREPARATION_TRANSITION_MESSAGE = "invalid voice preparation transition";
inline constexpr std::string_view UPLOAD_TRANSITION_MESSAGE = "voice upload cannot start in this state";
inline constexpr std::string_view CONFIRMATION_MESSAGE = "invalid native voice confirmation";
inline constexpr std::string_view RESET_MESSAGE = "confirmed or uncertain voice status cannot be reset";

// The failure stages kept as "failed_stage"; any other is kept as
// "preparation".
inline constexpr std::array<std::string_view, 5> FAILED_STAGES = {"conversion", "upload", "authorization",
                                                                  "preparation", "synthesis"};

// A failure of the voice ledger; the message is for the user.
class VoiceOperationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of operation metadata; null removes the key when merged.
using MetadataValue = std::variant<std::nullptr_t, bool, long long, double, std::string>;
using Metadata = std::map<std::string, MetadataValue, std::less<>>;

// The stored row of a confirmed operation.
struct Receipt {
  std::string state{};
  Metadata metadata{};
  long long message_id = 0;
  double updated_at = 0;  // Unix seconds of the last change

  bool operator==(const Receipt&) const = default;
};

// {"state", "metadata", "message_id", "updated_at"}.
nlohmann::ordered_json receipt_json(const Receipt& receipt);
nlohmann::ordered_json metadata_json(const Metadata& metadata);

// The ledger database and the folder of the lock files.
std::filesystem::path ledger_dir();
std::filesystem::path ledger_path();
// The operation's key: the SHA-256 of its destination and id, as hex.
std::string operation_key(const external_delivery::Destination& destination, std::string_view operation_id);

// Checks an operation id: RESERVED_MESSAGE for the runtime's namespace,
// INVALID_ID_MESSAGE for anything but 1 to 240 of A-Z a-z 0-9 _ . : / -.
void _check_operation_id(std::string_view operation_id);

class OperationScope;

struct ConfirmOptions {
  std::optional<double> duration{};
  std::string mime_type{"audio/ogg"};
};

// One voice send, as the ledger keeps it.
class Operation {
 public:
  const external_delivery::Destination destination;
  const std::string operation_id;
  const std::string key;
  std::string state;
  Metadata metadata;
  std::optional<Receipt> receipt;  // set when the operation was confirmed already

  bool confirmed() const { return state == "confirmed"; }

  // Merges `values` and writes the state `stage` ("preparing",
  // "synthesized" or "normalized"); refused while confirmed, submitting or
  // unknown.
  void record(std::string_view stage, const Metadata& values = {});
  // Writes "submitting": from here on the upload may reach Telegram.
  void submitting();
  // Writes "confirmed" with the message id; only from "submitting".
  void confirm(long long message_id, const ConfirmOptions& options = {});
  // Writes "failed" with "failed_stage"; refused once confirmed or unknown.
  void fail(std::string_view stage);

 private:
  friend class OperationScope;
  Operation(external_delivery::Destination destination, std::string operation_id, std::string key,
            platform::sqlite::Database& db);
  void _write(std::string_view state, std::optional<long long> message_id = std::nullopt);
  platform::sqlite::Database& _db;
};

// The open operation of one destination and id, holding its lock. Leaving
// it writes an operation still "submitting" as "unknown" (whichever way the
// scope ends), then releases the lock.
class OperationScope {
 public:
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

  Operation& operator*() { return *_operation; }
  Operation* operator->() { return &*_operation; }

 private:
  friend OperationScope operation(const external_delivery::Destination& destination, std::string_view operation_id);
  OperationScope(const external_delivery::Destination& destination, std::string_view operation_id);
  platform::FileLock _lock;
  platform::sqlite::Database _db;
  std::unique_ptr<Operation> _operation;
};

// Opens the operation: checks the id, takes its lock (at most 0.2 s, else
// BUSY_MESSAGE), and reads its row: none or a finished attempt gives a fresh
// "preparing" operation (earlier metadata dropped); "confirmed" gives the
// operation with its receipt; "submitting" or "unknown" fails with
// UNKNOWN_MESSAGE. Storage failures become VoiceOperationError BUSY_MESSAGE.
OperationScope operation(const external_delivery::Destination& destination, std::string_view operation_id);

// The conversation-context scope a voice delivery belongs to.
struct ContextScope {
  state::Principal principal{};
  std::optional<std::string> node{};
  std::optional<std::string> thread{};
  long long generation = 0;  // the chat's context generation when captured

  bool operator==(const ContextScope&) const = default;
};

struct CaptureOptions {
  std::optional<std::string> node{};
  std::optional<std::string> thread{};
};

// The scope of a delivery to `destination` now: the chat's principal, the
// given node and thread, and the chat's current context generation.
ContextScope capture_scope(const external_delivery::Destination& destination, const CaptureOptions& options = {});

// What a delivered voice note is bound to besides its scope.
struct BindOptions {
  long long delivered_at = 0;
  std::optional<std::string> operation_id{};
  std::optional<std::string> spoken_text{};
  std::optional<std::string> spoken_source{};
  Metadata recognition{};  // "audio_sha256", "recognition_status"
};

// Records the voice context of message `message_id` at `destination`: true
// once stored; false, storing nothing, when the chat's context generation
// moved on since `scope` was captured (a reset came in between).
bool bind_context(const external_delivery::Destination& destination, long long message_id, const ContextScope& scope,
                  const BindOptions& options = {});

}  // namespace vardeko::voice_delivery
