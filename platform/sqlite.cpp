#include "platform/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::sqlite {

namespace {

[[noreturn]] void fail(sqlite3* db, int code, std::string_view what) {
  const int extended = db ? sqlite3_extended_errcode(db) : code;
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteError(message, code & 0xff, extended);
}

void check(sqlite3* db, int code, std::string_view what) {
  if (code != SQLITE_OK) fail(db, code, what);
}

// Makes the file with `mode` when it is missing, so SQLite (whose journal
// files copy the database file's mode) never creates it with wider bits.
void precreate(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno == EEXIST) return;
  throw SqliteError("cannot create " + path.string() + ": " + std::string(std::strerror(errno)), SQLITE_CANTOPEN,
                    SQLITE_CANTOPEN);
}

}  // namespace

bool SqliteError::busy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

// --- Database ---------------------------------------------------------------------

Database Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
    if (options.create && options.create_mode) precreate(path, *options.create_mode);
  }
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every path out
  if (code != SQLITE_OK) fail(raw, code, "cannot open " + path.string());
  sqlite3_extended_result_codes(raw, 1);
  check(raw, sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count())), "busy timeout");
  db.exec("PRAGMA foreign_keys = ON");
  return db;
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Database::close() {
  // close_v2 defers the close until unfinished statements are finalized.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

void Database::exec(std::string_view sql) {
  if (!db_) throw SqliteError("database is closed", SQLITE_MISUSE, SQLITE_MISUSE);
  const std::string text(sql);
  char* error = nullptr;
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (code != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(code);
    sqlite3_free(error);
    throw SqliteError(message, code & 0xff, sqlite3_extended_errcode(db_));
  }
}

Statement Database::prepare(std::string_view sql) {
  if (!db_) throw SqliteError("database is closed", SQLITE_MISUSE, SQLITE_MISUSE);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail), "prepare");
  Statement statement(db_, stmt);
  if (tail && tail < sql.data() + sql.size()) {
    for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
      if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
        throw SqliteError("prepare: only one statement is allowed", SQLITE_MISUSE, SQLITE_MISUSE);
      }
    }
  }
  return statement;
}

long long Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
long long Database::changes() const { return sqlite3_changes64(db_); }
bool Database::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

// --- Statement --------------------------------------------------------------------

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(db_, sqlite3_bind_null(stmt_, index), "bind");
  return *this;
}

Statement& Statement::bind(int index, long long value) {
  check(db_, sqlite3_bind_int64(stmt_, index, value), "bind");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(stmt_, index, value), "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), "bind");
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  check(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT), "bind");
  return *this;
}

int Statement::parameter_index(std::string_view name) const {
  const std::string text(name);
  const int index = sqlite3_bind_parameter_index(stmt_, text.c_str());
  if (index == 0) throw SqliteError("no parameter " + text, SQLITE_RANGE, SQLITE_RANGE);
  return index;
}

bool Statement::step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // The statement must be reset before it can run again; its error is the
  // connection's.
  sqlite3_reset(stmt_);
  fail(db_, code, "step");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
long long Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

std::string Statement::column_blob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<long long> Statement::column_int_or_none(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int(column);
}

std::optional<std::string> Statement::column_text_or_none(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

// --- Transaction ------------------------------------------------------------------

Transaction::Transaction(Database& db, TransactionMode mode) : db_(db) {
  switch (mode) {
    case TransactionMode::deferred: db_.exec("BEGIN DEFERRED"); break;
    case TransactionMode::immediate: db_.exec("BEGIN IMMEDIATE"); break;
    case TransactionMode::exclusive: db_.exec("BEGIN EXCLUSIVE"); break;
  }
  active_ = true;
}

Transaction::~Transaction() {
  if (!active_) return;
  try {
    rollback();
  } catch (const SqliteError&) {
  }
}

void Transaction::commit() {
  if (!active_) throw SqliteError("no transaction to commit", SQLITE_MISUSE, SQLITE_MISUSE);
  db_.exec("COMMIT");
  active_ = false;
}

void Transaction::rollback() {
  if (!active_) return;
  active_ = false;
  // A failed statement may already have ended the transaction.
  if (db_.in_transaction()) db_.exec("ROLLBACK");
}

}  // namespace platform::sqlite
