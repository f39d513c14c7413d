#include "vardeko/voice/delivery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::voice_delivery {

namespace fs = std::filesystem;
using external_delivery::Destination;
using Json = nlohmann::ordered_json;
using platform::sqlite::Database;
using platform::sqlite::Statement;

namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS voice_operations (
  key TEXT PRIMARY KEY,
  profile TEXT NOT NULL,
  bot_id INTEGER NOT NULL,
  chat_id INTEGER NOT NULL,
  topic_id INTEGER,
  operation_id TEXT NOT NULL,
  state TEXT NOT NULL,
  metadata TEXT NOT NULL,
  message_id INTEGER,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS context_generations (
  chat TEXT PRIMARY KEY,
  generation INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS voice_contexts (
  destination TEXT NOT NULL,
  message_id INTEGER NOT NULL,
  profile TEXT NOT NULL,
  chat_id INTEGER NOT NULL,
  node TEXT,
  thread TEXT,
  generation INTEGER NOT NULL,
  operation_id TEXT,
  delivered_at INTEGER NOT NULL,
  spoken_text TEXT,
  spoken_source TEXT,
  metadata TEXT NOT NULL,
  PRIMARY KEY (destination, message_id)
);
)sql";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '/' || c == '-';
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void busy() { throw VoiceOperationError(std::string(BUSY_MESSAGE)); }

// Runs `body`; a storage failure (SQLite, the file system) becomes the busy
// error, which tells the user to check before trying again.
template <class F>
auto storage(F&& body) {
  try {
    return body();
  } catch (const platform::sqlite::SqliteError&) {
    busy();
  } catch (const fs::filesystem_error&) {
    busy();
  } catch (const platform::files::FileError&) {
    busy();
  }
}

Database open_ledger() {
  const fs::path dir = ledger_dir();
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  Database db = Database::open(ledger_path(), {.busy_timeout = std::chrono::milliseconds(2000), .create_mode = 0600});
  db.exec(SCHEMA);
  return db;
}

// The chat a context generation belongs to: profile, bot and chat.
std::string chat_key(const Destination& destination) {
  return destination.profile + "|" + std::to_string(destination.bot_id) + "|" + std::to_string(destination.chat_id);
}

long long read_generation(Database& db, const Destination& destination) {
  Statement select = db.prepare("SELECT generation FROM context_generations WHERE chat = ?");
  select.bind(1, chat_key(destination));
  return select.step() ? select.column_int(0) : 0;
}

Json value_json(const MetadataValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

Metadata metadata_from_text(const std::string& text) {
  Metadata metadata;
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object()) return metadata;
  for (const auto& [key, value] : parsed.items()) {
    if (value.is_boolean()) {
      metadata[key] = value.get<bool>();
    } else if (value.is_number_integer()) {
      metadata[key] = value.get<long long>();
    } else if (value.is_number_float()) {
      metadata[key] = value.get<double>();
    } else if (value.is_string()) {
      metadata[key] = value.get<std::string>();
    }
  }
  return metadata;
}

// Merges `values` into `into`: empty keys and non-finite numbers are
// dropped, a null removes its key.
void merge_clean(Metadata& into, const Metadata& values) {
  for (const auto& [key, value] : values) {
    if (key.empty()) continue;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      into.erase(key);
      continue;
    }
    if (const double* number = std::get_if<double>(&value); number && !std::isfinite(*number)) continue;
    into[key] = value;
  }
}

std::string metadata_text(const Metadata& metadata) { return metadata_json(metadata).dump(); }

bool one_of(std::string_view state, std::initializer_list<std::string_view> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

}  // namespace

Json metadata_json(const Metadata& metadata) {
  Json object = Json::object();
  for (const auto& [key, value] : metadata) object[key] = value_json(value);
  return object;
}

Json receipt_json(const Receipt& receipt) {
  return Json{{"state", receipt.state},
              {"metadata", metadata_json(receipt.metadata)},
              {"message_id", receipt.message_id},
              {"updated_at", receipt.updated_at}};
}

fs::path ledger_dir() { return config::STATE_DIR() / std::string(LEDGER_DIR_NAME); }
fs::path ledger_path() { return ledger_dir() / std::string(LEDGER_FILE_NAME); }

std::string operation_key(const Destination& destination, std::string_view operation_id) {
  return platform::crypto::sha256_hex(destination.key() + "\n" + std::string(operation_id));
}

void _check_operation_id(std::string_view operation_id) {
  if (operation_id.starts_with(RESERVED_NAMESPACE)) throw VoiceOperationError(std::string(RESERVED_MESSAGE));
  if (operation_id.empty() || operation_id.size() > MAX_OPERATION_ID_CHARS ||
      !std::all_of(operation_id.begin(), operation_id.end(), is_id_char)) {
    throw VoiceOperationError(std::string(INVALID_ID_MESSAGE));
  }
}

// --- Operation --------------------------------------------------------------------

Operation::Operation(Destination destination_, std::string operation_id_, std::string key_, Database& db)
    : destination(std::move(destination_)), operation_id(std::move(operation_id_)), key(std::move(key_)), _db(db) {}

void Operation::_write(std::string_view new_state, std::optional<long long> message_id) {
  storage([&] {
    const double now = now_seconds();
    Statement upsert = _db.prepare(
        "INSERT INTO voice_operations (key, profile, bot_id, chat_id, topic_id, operation_id, state, metadata, "
        "message_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10) "
        "ON CONFLICT (key) DO UPDATE SET state = excluded.state, metadata = excluded.metadata, "
        "message_id = excluded.message_id, updated_at = excluded.updated_at");
    upsert.bind(1, key)
        .bind(2, destination.profile)
        .bind(3, destination.bot_id)
        .bind(4, destination.chat_id)
        .bind(5, destination.topic_id)
        .bind(6, operation_id)
        .bind(7, new_state)
        .bind(8, metadata_text(metadata))
        .bind(9, message_id)
        .bind(10, now);
    upsert.run();
    return 0;
  });
  state = std::string(new_state);
}

void Operation::record(std::string_view stage, const Metadata& values) {
  if (!one_of(stage, {"preparing", "synthesized", "normalized"}) ||
      one_of(state, {"confirmed", "submitting", "unknown"})) {
    throw VoiceOperationError(std::string(PREPARATION_TRANSITION_MESSAGE));
  }
  merge_clean(metadata, values);
  _write(stage);
}

void Operation::submitting() {
  if (!one_of(state, {"preparing", "synthesized", "normalized"})) {
    throw VoiceOperationError(std::string(UPLOAD_TRANSITION_MESSAGE));
  }
  _write("submitting");
}

void Operation::confirm(long long message_id, const ConfirmOptions& options) {
  if (state != "submitting" || message_id <= 0) throw VoiceOperationError(std::string(CONFIRMATION_MESSAGE));
  Metadata values{{"mime_type", options.mime_type}};
  if (options.duration) values["duration"] = *options.duration;
  merge_clean(metadata, values);
  _write("confirmed", message_id);
}

void Operation::fail(std::string_view stage) {
  if (one_of(state, {"confirmed", "unknown"})) throw VoiceOperationError(std::string(RESET_MESSAGE));
  const bool known = std::find(FAILED_STAGES.begin(), FAILED_STAGES.end(), stage) != FAILED_STAGES.end();
  metadata["failed_stage"] = std::string(known ? stage : "preparation");
  _write("failed");
}

// --- OperationScope ---------------------------------------------------------------

OperationScope::OperationScope(const Destination& destination, std::string_view operation_id) {
  _check_operation_id(operation_id);
  const std::string key = operation_key(destination, operation_id);
  storage([&] {
    fs::create_directories(ledger_dir());
    ::chmod(ledger_dir().c_str(), 0700);
    std::optional<platform::FileLock> lock =
        platform::FileLock::acquire_for(ledger_dir() / (std::string(LOCK_PREFIX) + key),
                                        std::chrono::milliseconds(LOCK_WAIT_MS), {.regular_file_only = true});
    if (!lock) busy();
    _lock = std::move(*lock);
    _db = open_ledger();
    return 0;
  });
  _operation.reset(new Operation(destination, std::string(operation_id), key, _db));
  Operation& op = *_operation;
  struct Row {
    std::string state;
    std::string metadata;
    std::optional<long long> message_id;
    double updated_at;
  };
  std::optional<Row> row = storage([&] {
    Statement select =
        _db.prepare("SELECT state, metadata, message_id, updated_at FROM voice_operations WHERE key = ?");
    select.bind(1, key);
    if (!select.step()) return std::optional<Row>();
    return std::optional<Row>(
        Row{select.column_text(0), select.column_text(1), select.column_int_or_none(2), select.column_double(3)});
  });
  if (!row) {
    op._write("preparing");
    return;
  }
  if (row->state == "submitting" || row->state == "unknown") {
    op.state = row->state;
    throw VoiceOperationError(std::string(UNKNOWN_MESSAGE));
  }
  if (row->state == "confirmed") {
    op.state = row->state;
    op.metadata = metadata_from_text(row->metadata);
    op.receipt = Receipt{row->state, op.metadata, row->message_id.value_or(0), row->updated_at};
    return;
  }
  // A failed or interrupted attempt starts afresh.
  op._write("preparing");
}

OperationScope::~OperationScope() {
  if (_operation && _operation->state == "submitting") {
    try {
      _operation->_write("unknown");
    } catch (const std::exception&) {
      // Still "submitting" in the ledger, which blocks the id just the same.
    }
  }
}

OperationScope operation(const Destination& destination, std::string_view operation_id) {
  return OperationScope(destination, operation_id);
}

// --- Context scopes -----------------------------------------------------------------

ContextScope capture_scope(const Destination& destination, const CaptureOptions& options) {
  return storage([&] {
    Database db = open_ledger();
    return ContextScope{
        .principal = state::Principal{.user_id = destination.chat_id, .profile = destination.profile},
        .node = options.node,
        .thread = options.thread,
        .generation = read_generation(db, destination),
    };
  });
}

bool bind_context(const Destination& destination, long long message_id, const ContextScope& scope,
                  const BindOptions& options) {
  return storage([&] {
    Database db = open_ledger();
    platform::sqlite::Transaction tx(db);
    if (read_generation(db, destination) != scope.generation) return false;
    Statement insert = db.prepare(
        "INSERT OR REPLACE INTO voice_contexts (destination, message_id, profile, chat_id, node, thread, generation, "
        "operation_id, delivered_at, spoken_text, spoken_source, metadata) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    insert.bind(1, destination.key())
        .bind(2, message_id)
        .bind(3, destination.profile)
        .bind(4, destination.chat_id)
        .bind(5, scope.node)
        .bind(6, scope.thread)
        .bind(7, scope.generation)
        .bind(8, options.operation_id)
        .bind(9, options.delivered_at)
        .bind(10, options.spoken_text)
        .bind(11, options.spoken_source)
        .bind(12, metadata_text(options.recognition));
    insert.run();
    tx.commit();
    return true;
  });
}

}  // namespace vardeko::voice_delivery
