// Checkpoints of the write-ahead log on a connection of their own. SQLite's
// automatic checkpoint runs inside the commit that crosses its threshold:
// the committing caller then waits while the whole log is copied into the
// database file and that file is synced, on top of the log's own sync. Here
// the commit only wakes a thread, which runs the same passive checkpoint on
// a second connection while the first goes on.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "catalogue/sqlite.h"

namespace zelvane::catalogue::sql {

struct Database::checkpointer {
  sqlite3* conn = nullptr;
  int pages = 0;
  base::Mutex mu;
  base::CondVar wake;
  bool requested GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  std::thread worker;

  // Called by SQLite after every commit of the first connection, with the
  // number of pages now in the log.
  static int onCommit(void* self, sqlite3*, const char*, int logPages) {
    auto* c = static_cast<checkpointer*>(self);
    if (logPages >= c->pages) {
      base::MutexLock held(c->mu);
      c->requested = true;
      c->wake.NotifyOne();
    }
    return SQLITE_OK;
  }

  // Waits for a request and takes it, or, with a retry time, for at most
  // that long; false once the connection closes.
  bool nextRequest(std::chrono::milliseconds retry) {
    base::MutexLock held(mu);
    if (retry.count() > 0) {
      if (!requested && !stopping) (void)wake.WaitFor(mu, retry);
    } else {
      while (!requested && !stopping) wake.Wait(mu);
    }
    requested = false;
    return !stopping;
  }

  void run() {
    // A busy log or a reader that still needs old pages leaves work over;
    // nothing is lost either way. The copy is tried again a little later,
    // a few times, so that the log still reaches the file when no commit
    // follows; after that the next request brings it. Only passive copies
    // run here: cutting the log back takes the writer lock, and a writer of
    // the first connection that met it held here would fail with a busy
    // error unless it had a busy handler. The log is cut back when the last
    // connection closes.
    constexpr int kRetries = 10;
    int retries = 0;
    std::chrono::milliseconds retry{0};
    while (nextRequest(retry)) {
      int logFrames = 0, copiedFrames = 0;
      const int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copiedFrames);
      const bool left = (rc & 0xff) == SQLITE_BUSY || (rc == SQLITE_OK && copiedFrames < logFrames);
      if (left && retries < kRetries) {
        ++retries;
        retry = std::min(std::chrono::milliseconds(10 << retries), std::chrono::milliseconds(1000));
      } else {
        retries = 0;
        retry = std::chrono::milliseconds(0);
      }
    }
  }

  void stop() {
    {
      base::MutexLock held(mu);
      stopping = true;
      wake.NotifyOne();
    }
    if (worker.joinable()) worker.join();
    sqlite3_close_v2(conn);
    conn = nullptr;
  }
};

base::Status Database::StartBackgroundCheckpoints(const std::string& path, const std::string& vfs, int pages) {
  auto held = lock();
  if (!held.ok()) return held.error();
  assertHeld();
  if (!db_) return MakeSqliteError("sqlite: connection closed", SQLITE_MISUSE);
  if (checkpointer_) return base::Ok();
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           vfs.empty() ? nullptr : vfs.c_str());
  if (rc == SQLITE_OK) {
    // FULL: the log is synced before it is copied and the file after, as
    // the first connection's own checkpoints do.
    rc = sqlite3_exec(conn, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    int ext = conn ? sqlite3_extended_errcode(conn) : rc;
    sqlite3_close_v2(conn);
    return MakeSqliteError(msg, rc & 0xff, ext);
  }
  auto c = std::make_unique<checkpointer>();
  c->conn = conn;
  c->pages = pages;
  c->worker = std::thread([raw = c.get()] { raw->run(); });
  // Replaces the automatic checkpoint of this connection.
  sqlite3_wal_hook(db_, &checkpointer::onCommit, c.get());
  checkpointer_ = c.release();
  return base::Ok();
}

void Database::stopCheckpointsLocked() {
  if (!checkpointer_) return;
  if (db_) sqlite3_wal_hook(db_, nullptr, nullptr);
  checkpointer_->stop();
  delete checkpointer_;
  checkpointer_ = nullptr;
}

}  // namespace zelvane::catalogue::sql
