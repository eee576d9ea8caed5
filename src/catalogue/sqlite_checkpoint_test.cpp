#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "catalogue/sqlite.h"
#include "catalogue/test_util.h"

namespace zelvane::catalogue::sql {
namespace {

// A log-mode database whose log is copied on the background connection
// once a commit leaves 16 pages or more in it.
std::unique_ptr<Database> openLogged(const std::string& path) {
  auto db = Database::Open(path, {});
  EXPECT_TRUE(db.ok());
  const base::Context ctx;
  EXPECT_TRUE((*db)->QueryRow(ctx, "PRAGMA journal_mode = WAL").ok());
  EXPECT_TRUE((*db)->Exec(ctx, "PRAGMA synchronous = FULL").ok());
  EXPECT_TRUE((*db)->StartBackgroundCheckpoints(path, "", 16).ok());
  return std::move(*db);
}

// One transaction of `rows` rows of 2 KiB each.
base::Status writeBatch(Database& db, int first, int rows) {
  const base::Context ctx;
  auto tx = db.Begin(ctx);
  if (!tx.ok()) return tx.error();
  const std::string filler(2048, 'x');
  for (int i = first; i < first + rows; ++i) {
    if (auto r = tx->Exec(ctx, "INSERT INTO t VALUES(?, ?)", {i, filler}); !r.ok()) return r.error();
  }
  return tx->Commit(ctx);
}

std::int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

TEST(SqliteCheckpointTest, TheLogReachesTheFileWithoutTheCommitterAndTheLastCloseEndsIt) {
  TempDir dir;
  const std::string path = dir.file("t.sqlite3");
  const base::Context ctx;
  auto db = openLogged(path);
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT NOT NULL) STRICT").ok());
  ASSERT_TRUE(writeBatch(*db, 0, 200).ok());
  const std::int64_t pages = CountRows(*db, "PRAGMA page_count");
  const std::int64_t pageSize = CountRows(*db, "PRAGMA page_size");
  // The committing connection no longer copies the log itself: only the
  // background connection can bring the file up to the database's size.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fileSize(path) < pages * pageSize && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fileSize(path), pages * pageSize);
  // Writes go on beside the copies; the last close copies the rest and
  // removes the log.
  for (int batch = 1; batch <= 5; ++batch) ASSERT_TRUE(writeBatch(*db, batch * 200, 200).ok());
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(fileSize(path + "-wal"), -1);
  auto again = Database::Open(path, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(CountRows(**again, "SELECT count(*) FROM t"), 1200);
  EXPECT_EQ(CountRows(**again, "SELECT count(*) FROM t WHERE length(v) = 2048"), 1200);
}

TEST(SqliteCheckpointTest, AProcessThatDiesWhileTheLogIsCopiedLosesNoCommit) {
  TempDir dir;
  const std::string path = dir.file("t.sqlite3");
  {
    auto db = openLogged(path);
    ASSERT_TRUE(db->Exec(base::Context(), "CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT NOT NULL) STRICT").ok());
    ASSERT_TRUE(db->Close().ok());
  }
  // The child commits batch after batch and dies at once after the last
  // commit returns, whatever its copying thread is doing then.
  for (int delayMicros : {0, 300, 3000}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = Database::Open(path, {});
      if (!db.ok() || !(*db)->StartBackgroundCheckpoints(path, "", 16).ok()) ::_exit(2);
      const std::int64_t have = CountRows(**db, "SELECT count(*) FROM t");
      for (int batch = 0; batch < 6; ++batch) {
        if (!writeBatch(**db, static_cast<int>(have) + batch * 100, 100).ok()) ::_exit(3);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << delayMicros;
    auto db = Database::Open(path, {});
    ASSERT_TRUE(db.ok());
    auto check = (*db)->QueryRow(base::Context(), "PRAGMA integrity_check");
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(*check->Text(0), "ok");
    ASSERT_TRUE((*db)->Close().ok());
  }
  auto db = Database::Open(path, {});
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(CountRows(**db, "SELECT count(*) FROM t"), 3 * 600);
}

}  // namespace
}  // namespace zelvane::catalogue::sql
