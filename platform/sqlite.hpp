#pragma once
// A small RAII layer over the SQLite C API: a database connection opened
// with its flags and busy time-out, prepared statements whose values are
// always bound as parameters (SQL text is never built from outside text),
// and transactions that roll back when their scope ends uncommitted.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

// A failed SQLite call: the library's message and its (extended) result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& message, int code, int extended_code)
      : std::runtime_error(message), code_(code), extended_code_(extended_code) {}
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }
  // The database was locked by another connection past the busy time-out.
  bool busy() const;

 private:
  int code_;
  int extended_code_;
};

struct OpenOptions {
  bool read_only = false;
  // Create the file when it is missing (never for read-only).
  bool create = true;
  // How long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5000};
  // Permission bits of a file this open creates; none: the library's
  // default (0644 less the umask).
  std::optional<unsigned> create_mode{};
};

class Statement;

// One connection. Not shared between threads: each thread (and process)
// opens its own.
class Database {
 public:
  // Opens `path` (SqliteError on failure). Foreign keys are on.
  static Database open(const std::filesystem::path& path, const OpenOptions& options = {});

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool is_open() const { return db_ != nullptr; }
  // Runs fixed SQL of the program itself (schema, pragmas), possibly several
  // statements; it takes no parameters.
  void exec(std::string_view sql);
  // One statement with "?" or ":name" placeholders.
  Statement prepare(std::string_view sql);
  long long last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  long long changes() const;
  bool in_transaction() const;
  void close();

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind_null(int index);
  Statement& bind(int index, long long value);
  Statement& bind(int index, int value) { return bind(index, static_cast<long long>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::string_view bytes);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  // The index of a ":name" parameter; SqliteError when there is none.
  int parameter_index(std::string_view name) const;

  // Runs to the next row: true when a row is ready, false when done.
  bool step();
  // Steps until done (for statements that return no rows).
  void run();
  // Back to the start; bound values stay.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  long long column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::string column_blob(int column) const;
  std::optional<long long> column_int_or_none(int column) const;
  std::optional<std::string> column_text_or_none(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class TransactionMode { deferred, immediate, exclusive };

// BEGIN on construction; COMMIT by commit(); ROLLBACK when the scope ends
// without one (an error of the rollback is swallowed then, the original
// failure matters more).
class Transaction {
 public:
  explicit Transaction(Database& db, TransactionMode mode = TransactionMode::immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback();
  bool active() const { return active_; }

 private:
  Database& db_;
  bool active_ = false;
};

}  // namespace platform::sqlite
