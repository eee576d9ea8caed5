#include "catalogue/sqlite.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "catalogue/test_util.h"

namespace zelvane::catalogue::sql {
namespace {

class SqliteTest : public testing::Test {
protected:
  void SetUp() override {
    db = OpenRaw(dir.file("t.sqlite3"));
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER NOT NULL) STRICT").ok());
  }
  std::int64_t count() { return CountRows(*db, "SELECT count(*) FROM t"); }

  TempDir dir;
  base::Context ctx;
  std::unique_ptr<Database> db;
};

TEST_F(SqliteTest, FaultHookRollsBackATwoStatementWriteWhole) {
  // Statement 1 is BEGIN, 2 the first insert, 3 the second.
  for (int failing : {2, 3, 4}) {
    db->FailNthStatement(failing, MakeSqliteError("injected", SQLITE_IOERR));
    base::Status st = [&]() -> base::Status {
      auto tx = db->Begin(ctx);
      if (!tx.ok()) return tx.error();
      if (auto r = tx->Exec(ctx, "INSERT INTO t VALUES(?, ?)", {"a", 1}); !r.ok()) return r.error();
      if (auto r = tx->Exec(ctx, "INSERT INTO t VALUES(?, ?)", {"b", 2}); !r.ok()) return r.error();
      return tx->Commit(ctx);  // statement 4
    }();
    ASSERT_FALSE(st.ok()) << failing;
    EXPECT_EQ(st.error().Text(), "injected");
    EXPECT_EQ(SqliteCodeOf(st.error()), SQLITE_IOERR);
    EXPECT_TRUE(IsStorageFault(st.error()));
    EXPECT_EQ(count(), 0) << "statement " << failing;
  }
  db->SetFaultHook(nullptr);
  EXPECT_TRUE(db->Exec(ctx, "INSERT INTO t VALUES('c', 3)").ok());
  EXPECT_EQ(count(), 1);
}

// An ordered commit lowers the connection's sync level for itself alone,
// whichever way it ends, and only over a write-ahead log.
TEST_F(SqliteTest, AnOrderedCommitLowersTheSyncLevelForItselfAlone) {
  auto level = [&](Conn& c) -> std::int64_t {
    auto row = c.QueryRow(ctx, "PRAGMA synchronous");
    if (!row.ok()) return -1;
    auto v = row->Int64(0);
    return v.ok() ? *v : -1;
  };
  ASSERT_TRUE(db->Exec(ctx, "PRAGMA synchronous = FULL").ok());
  {
    // A rollback journal may not come back as a prefix: flushed as ever.
    auto tx = db->Begin(ctx, Durability::Ordered);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(level(*tx), 2);
    ASSERT_TRUE(tx->Commit(ctx).ok());
  }
  auto wal = db->QueryRow(ctx, "PRAGMA journal_mode = WAL");
  ASSERT_TRUE(wal.ok());
  for (int was : {2, 3}) {
    SCOPED_TRACE(was);
    ASSERT_TRUE(db->Exec(ctx, "PRAGMA synchronous = " + std::to_string(was)).ok());
    const std::string id = "o" + std::to_string(was);
    auto one = db->ExecWith(ctx, Durability::Ordered, "INSERT INTO t VALUES(?, ?)", {id, 1});
    ASSERT_TRUE(one.ok()) << one.error().Text();
    EXPECT_EQ(*one, 1);
    EXPECT_EQ(level(*db), was);
    // A statement that fails puts the level back too.
    EXPECT_FALSE(db->ExecWith(ctx, Durability::Ordered, "INSERT INTO t VALUES(?, ?)", {id, 1}).ok());
    EXPECT_EQ(level(*db), was);
    for (int end : {0, 1, 2}) {  // commit, rollback, a commit that fails
      SCOPED_TRACE(end);
      auto tx = db->Begin(ctx, Durability::Ordered);
      ASSERT_TRUE(tx.ok());
      EXPECT_EQ(level(*tx), 1);
      const std::string key = "t" + std::to_string(was * 10 + end);
      ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES(?, ?)", {key, 1}).ok());
      if (end == 2) db->FailNthStatement(1, MakeSqliteError("injected", SQLITE_IOERR));
      if (end == 1) {
        EXPECT_TRUE(tx->Rollback().ok());
      } else {
        EXPECT_EQ(tx->Commit(ctx).ok(), end == 0);
      }
      db->SetFaultHook(nullptr);
      EXPECT_EQ(level(*db), was);
    }
  }
  // A level already at or below NORMAL is left as it is.
  ASSERT_TRUE(db->Exec(ctx, "PRAGMA synchronous = OFF").ok());
  auto tx = db->Begin(ctx, Durability::Ordered);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(level(*tx), 0);
  ASSERT_TRUE(tx->Commit(ctx).ok());
  EXPECT_EQ(level(*db), 0);
  EXPECT_EQ(count(), 4);  // one ordered insert and one committed transaction at each level
}

TEST_F(SqliteTest, AWriteFromAnotherThreadNeverJoinsATransaction) {
  std::atomic<bool> otherDone{false};
  std::thread other;
  {
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES('mine', 1)").ok());
    other = std::thread([&] {
      auto r = db->Exec(ctx, "INSERT INTO t VALUES('theirs', 2)");
      EXPECT_TRUE(r.ok()) << r.error().Text();
      otherDone = true;
    });
    // The other thread waits for the connection while the transaction runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherDone.load());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  other.join();
  EXPECT_TRUE(otherDone.load());
  auto ids = db->QueryRow(ctx, "SELECT group_concat(id) FROM t");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids->Text(0), "theirs");
}

TEST_F(SqliteTest, ContextIsCheckedBeforeEachStatementAndAtCommit) {
  auto [cctx, cancel] = base::WithCancel(ctx);
  {
    auto tx = db->Begin(cctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(cctx, "INSERT INTO t VALUES('a', 1)").ok());
    cancel();
    auto st = tx->Commit(cctx);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(count(), 0);
  auto r = db->Exec(cctx, "INSERT INTO t VALUES('b', 1)");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  {
    auto [c2, cancel2] = base::WithCancel(ctx);
    auto tx = db->Begin(c2);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(c2, "INSERT INTO t VALUES('c', 1)").ok());
    cancel2();
    EXPECT_TRUE(base::Is(tx->Exec(c2, "INSERT INTO t VALUES('d', 1)").error(), base::ErrCanceled));
    // Rolled back at once; the connection is free again.
    EXPECT_FALSE(tx->active());
    EXPECT_EQ(count(), 0);
  }
  // A transaction left without commit rolls back when it goes.
  {
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES('e', 1)").ok());
  }
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, ACursorHoldsTheConnection) {
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO t VALUES('a', 1), ('b', 2)").ok());
  auto rows = db->Query(ctx, "SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  // The same thread asking again would deadlock; it is refused instead.
  EXPECT_TRUE(base::Is(db->Exec(ctx, "DELETE FROM t").error(), ErrConnectionHeld));
  EXPECT_TRUE(base::Is(db->Begin(ctx).error(), ErrConnectionHeld));
  std::vector<std::string> ids;
  while (*rows->Next()) ids.push_back(*rows->Text(0));
  rows->Close();
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(db->Exec(ctx, "DELETE FROM t").ok());
}

TEST_F(SqliteTest, ACursorOfATransactionEndsWithIt) {
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO t VALUES('a', 1), ('b', 2)").ok());
  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  auto rows = tx->Query(ctx, "SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(*rows->Next());
  ASSERT_TRUE(tx->Commit(ctx).ok());
  // The connection is free again: the cursor must not step on it any more.
  EXPECT_FALSE(rows->Next().ok());
  rows->Close();
  EXPECT_TRUE(db->Exec(ctx, "DELETE FROM t").ok());
}

TEST_F(SqliteTest, TypedReads) {
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE v (a INTEGER, b TEXT, c BLOB) STRICT").ok());
  const base::Bytes noBytes;
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO v VALUES(?, ?, ?)", {std::int64_t{70000}, "x", noBytes}).ok());
  auto row = db->QueryRow(ctx, "SELECT a, b, c, NULL FROM v");
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->Uint16(0).ok());
  EXPECT_EQ(*row->Int64(0), 70000);
  EXPECT_FALSE(row->Int64(1).ok());
  EXPECT_EQ(*row->Text(1), "x");
  // An empty blob is stored as a blob, not as NULL.
  ASSERT_TRUE(row->Blob(2).ok());
  EXPECT_TRUE(row->Blob(2)->empty());
  EXPECT_FALSE(row->Text(3).ok());
  EXPECT_TRUE(base::Is(db->QueryRow(ctx, "SELECT a FROM v WHERE a = 1").error(), ErrNoRows));
  // An empty view is an empty text, not NULL.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO t VALUES(?, 2)", {std::string_view()}).ok());
  EXPECT_EQ(count(), 1);
  ASSERT_TRUE(db->Exec(ctx, "DELETE FROM t").ok());
  // Binding takes values as data, never as SQL.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO t VALUES(?, 1)", {"x'); DROP TABLE t; --"}).ok());
  EXPECT_EQ(count(), 1);
}

// Rows packed batch by batch read exactly as the same rows copied one by
// one: the same values and the same errors for every column and every
// typed read, across batch boundaries and a final short batch.
TEST_F(SqliteTest, RowsOfABatchReadAsRows) {
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE v (k INTEGER, a INTEGER, b TEXT, c BLOB, d REAL)").ok());
  // The bound texts and bytes live beside the rows that view them.
  const base::Bytes small{1, 2, 3}, none, large(3000, 7);
  const std::string longText(5000, 'y');
  const std::vector<Args> values = {
      {1, std::int64_t{70000}, "x", small, 1.5},
      {2, -1, "", none, nullptr},
      {3, nullptr, nullptr, nullptr, 0.0},
      {4, 65535, longText, large, nullptr},
      {5, 0, "\xff\x00z", "text in a blob column", nullptr},
  };
  for (const Args& args : values) ASSERT_TRUE(db->Exec(ctx, "INSERT INTO v VALUES(?, ?, ?, ?, ?)", args).ok());
  constexpr std::string_view kQuery = "SELECT k, a, b, c, d, 'tail' FROM v ORDER BY k";

  std::vector<Row> copied;
  {
    auto rows = db->Query(ctx, kQuery);
    ASSERT_TRUE(rows.ok());
    for (;;) {
      auto more = rows->Next();
      ASSERT_TRUE(more.ok());
      if (!*more) break;
      copied.push_back(rows->Current());
    }
  }
  auto text = [](const auto& r) {
    if (!r.ok()) return r.error().Text();
    return "ok:" + std::string(reinterpret_cast<const char*>(r->data()), r->size());
  };
  auto number = [](const auto& r) { return r.ok() ? "ok:" + std::to_string(*r) : r.error().Text(); };
  for (std::size_t max : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{64}}) {
    SCOPED_TRACE(max);
    auto rows = db->Query(ctx, kQuery);
    ASSERT_TRUE(rows.ok());
    RowBatch batch;
    std::size_t seen = 0;
    for (;;) {
      auto got = batch.Fill(*rows, max);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(*got, batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const RowView view = batch.at(i);
        const Row& row = copied[seen + i];
        ASSERT_EQ(view.size(), row.size());
        for (std::size_t col = 0; col <= row.size(); ++col) {  // one past the end too
          SCOPED_TRACE(testing::Message() << "row " << seen + i << " column " << col);
          EXPECT_EQ(number(view.Int64(col)), number(row.Int64(col)));
          EXPECT_EQ(number(view.Uint16(col)), number(row.Uint16(col)));
          EXPECT_EQ(text(view.Text(col)), text(row.Text(col)));
          EXPECT_EQ(text(view.Blob(col)), text(row.Blob(col)));
        }
      }
      seen += *got;
      if (*got < max) break;
    }
    EXPECT_EQ(seen, copied.size());
  }
  // The rows hold the values bound, not only whatever the copies agree on.
  ASSERT_EQ(copied.size(), 5u);
  EXPECT_EQ(*copied[0].Int64(1), 70000);
  EXPECT_EQ(*copied[0].Text(2), "x");
  EXPECT_EQ(*copied[0].Blob(3), small);
  EXPECT_EQ(copied[0].at(4).f, 1.5);
  EXPECT_EQ(*copied[1].Text(2), "");
  EXPECT_EQ(*copied[1].Blob(3), none);
  EXPECT_EQ(copied[2].at(1).type, Type::Null);
  EXPECT_EQ(copied[2].at(2).type, Type::Null);
  EXPECT_EQ(*copied[3].Int64(1), 65535);
  EXPECT_EQ(*copied[3].Text(2), longText);
  EXPECT_EQ(*copied[3].Blob(3), large);
  EXPECT_EQ(*copied[4].Text(2), "\xff");  // a C string ends at its first zero byte
  EXPECT_EQ(copied[4].at(3).type, Type::Text);
  EXPECT_EQ(copied[4].at(3).text, "text in a blob column");
}

// What a bound argument views must outlive the statement: a temporary text
// or byte buffer does not bind, so a dangling view cannot be written.
static_assert(!std::is_constructible_v<Arg, std::string&&>);
static_assert(!std::is_constructible_v<Arg, base::Bytes&&>);
static_assert(std::is_constructible_v<Arg, const std::string&>);
static_assert(std::is_constructible_v<Arg, const base::Bytes&>);

}  // namespace
}  // namespace zelvane::catalogue::sql
