// Two processes on one catalogue file (the desktop and the background
// host), each reading and then writing in one transaction: both commit,
// one after the other, instead of the second failing when the first
// committed between its read and its write.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "catalogue/sqlite.h"
#include "catalogue/test_util.h"

extern char** environ;

namespace zelvane::catalogue::sql {
namespace {

TEST(ConcurrentWritersChild, ReadThenWrite) {
  const char* path = std::getenv("ZELVANE_WRITERS_DB");
  const char* who = std::getenv("ZELVANE_WRITERS_WHO");
  if (!path || !who) GTEST_SKIP() << "runs only as the child of the two-writer test";
  base::Context ctx;
  auto db = Database::Open(path, {});
  if (!db.ok()) ::_exit(10);
  if (!(*db)->Exec(ctx, "PRAGMA busy_timeout = 10000").ok()) ::_exit(11);
  auto tx = (*db)->Begin(ctx);
  if (!tx.ok()) ::_exit(12);
  auto n = tx->QueryRow(ctx, "SELECT count(*) FROM t");
  if (!n.ok()) ::_exit(13);
  // Long enough for the other process to begin meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string id = who;
  if (!tx->Exec(ctx, "INSERT INTO t (id) VALUES (?)", {id}).ok()) ::_exit(14);
  if (!tx->Commit(ctx).ok()) ::_exit(15);
  ::_exit(0);
}

TEST(ConcurrentWriters, TwoProcessesReadingThenWritingBothCommit) {
  TempDir dir;
  const std::string path = dir.file("shared.sqlite3");
  {
    auto db = OpenRaw(path);
    ASSERT_TRUE(db->Exec(base::Context(), "PRAGMA journal_mode = WAL").ok());
    ASSERT_TRUE(db->Exec(base::Context(), "CREATE TABLE t (id TEXT PRIMARY KEY) STRICT").ok());
  }
  const char* self = std::getenv("ZELVANE_TEST_BINARY");
  std::string bin = self ? self : "/proc/self/exe";
  std::string filter = "--gtest_filter=ConcurrentWritersChild.ReadThenWrite";
  std::vector<pid_t> pids;
  for (const char* who : {"desktop", "host"}) {
    std::vector<std::string> env = {"ZELVANE_WRITERS_DB=" + path, std::string("ZELVANE_WRITERS_WHO=") + who};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{bin.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto db = OpenRaw(path);
  EXPECT_EQ(CountRows(*db, "SELECT count(*) FROM t"), 2);
}

}  // namespace
}  // namespace zelvane::catalogue::sql
