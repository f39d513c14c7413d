#include "platform/sqlite.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/support.hpp"

namespace platform::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

void make_table(Database& db) { db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, size REAL, data BLOB)"); }

long long count_rows(Database& db) {
  Statement count = db.prepare("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(count.step());
  return count.column_int(0);
}

TEST(Sqlite, OpensCreatesWithTheAskedModeAndRefusesAMissingReadOnlyFile) {
  TempDir tmp;
  const fs::path path = tmp / "store.db";
  EXPECT_THROW(Database::open(path, {.read_only = true}), SqliteError);
  EXPECT_THROW(Database::open(path, {.create = false}), SqliteError);
  EXPECT_FALSE(fs::exists(path));
  {
    Database db = Database::open(path, {.create_mode = 0600});
    EXPECT_TRUE(db.is_open());
    make_table(db);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Database reader = Database::open(path, {.read_only = true});
  EXPECT_EQ(count_rows(reader), 0);
  EXPECT_THROW(reader.exec("INSERT INTO t (name) VALUES ('x')"), SqliteError);
}

TEST(Sqlite, ValuesTravelOnlyAsBoundParameters) {
  TempDir tmp;
  Database db = Database::open(tmp / "values.db");
  make_table(db);
  // Text that would end the statement if it were pasted into the SQL.
  const std::string hostile = "x'); DROP TABLE t; --";
  const std::string bytes("\0\x01\xff", 3);
  Statement insert = db.prepare("INSERT INTO t (name, size, data) VALUES (:name, ?2, ?3)");
  insert.bind(insert.parameter_index(":name"), hostile).bind(2, 1.5).bind_blob(3, bytes);
  insert.run();
  EXPECT_EQ(db.last_insert_rowid(), 1);
  EXPECT_EQ(db.changes(), 1);
  insert.reset();
  insert.bind(1, std::optional<std::string>()).bind(2, std::optional<double>()).bind_null(3);
  insert.run();
  EXPECT_THROW(insert.parameter_index(":missing"), SqliteError);

  Statement select = db.prepare("SELECT id, name, size, data FROM t WHERE id >= ? ORDER BY id");
  select.bind(1, 1);
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_count(), 4);
  EXPECT_EQ(select.column_int(0), 1);
  EXPECT_EQ(select.column_text(1), hostile);
  EXPECT_DOUBLE_EQ(select.column_double(2), 1.5);
  EXPECT_EQ(select.column_blob(3), bytes);
  ASSERT_TRUE(select.step());
  EXPECT_TRUE(select.is_null(1));
  EXPECT_EQ(select.column_text_or_none(1), std::nullopt);
  EXPECT_EQ(select.column_int_or_none(2), std::nullopt);
  EXPECT_EQ(select.column_int_or_none(0), 2);
  EXPECT_FALSE(select.step());
  EXPECT_EQ(count_rows(db), 2);
}

TEST(Sqlite, ErrorsCarryTheirCodeAndOneStatementIsPreparedAtATime) {
  TempDir tmp;
  Database db = Database::open(tmp / "errors.db");
  make_table(db);
  EXPECT_THROW(db.prepare("SELEKT 1"), SqliteError);
  EXPECT_THROW(db.prepare("SELECT 1; DROP TABLE t"), SqliteError);
  db.prepare("SELECT 1;  ").run();
  db.exec("CREATE UNIQUE INDEX t_name ON t (name)");
  db.prepare("INSERT INTO t (name) VALUES ('a')").run();
  try {
    db.prepare("INSERT INTO t (name) VALUES ('a')").run();
    ADD_FAILURE();
  } catch (const SqliteError& error) {
    EXPECT_EQ(error.code(), 19);  // SQLITE_CONSTRAINT
    EXPECT_FALSE(error.busy());
  }
}

TEST(Sqlite, ATransactionRollsBackUnlessCommitted) {
  TempDir tmp;
  Database db = Database::open(tmp / "tx.db");
  make_table(db);
  {
    Transaction tx(db);
    EXPECT_TRUE(db.in_transaction());
    db.prepare("INSERT INTO t (name) VALUES ('gone')").run();
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db), 0);
  try {
    Transaction tx(db);
    db.prepare("INSERT INTO t (name) VALUES ('gone too')").run();
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count_rows(db), 0);
  {
    Transaction tx(db, TransactionMode::deferred);
    db.prepare("INSERT INTO t (name) VALUES ('kept')").run();
    tx.commit();
    EXPECT_FALSE(tx.active());
    EXPECT_THROW(tx.commit(), SqliteError);
  }
  EXPECT_EQ(count_rows(db), 1);
}

TEST(Sqlite, AWriterWaitsForAnotherConnectionsLockThenReportsBusy) {
  TempDir tmp;
  const fs::path path = tmp / "busy.db";
  Database holder = Database::open(path);
  make_table(holder);
  Database other = Database::open(path, {.busy_timeout = 100ms});
  {
    Transaction tx(holder, TransactionMode::immediate);
    const auto started = std::chrono::steady_clock::now();
    try {
      Transaction blocked(other, TransactionMode::immediate);
      ADD_FAILURE() << "a second writer got in";
    } catch (const SqliteError& error) {
      EXPECT_TRUE(error.busy()) << error.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
  }
  // Released by the rollback: a writer on another thread waits for a commit
  // instead of failing while the busy time-out lasts.
  Database waiter = Database::open(path, {.busy_timeout = 5000ms});
  Transaction tx(holder);
  holder.prepare("INSERT INTO t (name) VALUES ('first')").run();
  std::thread late([&] {
    Transaction second(waiter);
    waiter.prepare("INSERT INTO t (name) VALUES ('second')").run();
    second.commit();
  });
  std::this_thread::sleep_for(50ms);
  tx.commit();
  late.join();
  EXPECT_EQ(count_rows(other), 2);
}

}  // namespace
}  // namespace platform::sqlite
