// A thin RAII layer over the one SQLite connection of a catalogue. The
// connection is guarded by its own mutex, held across each statement, each
// open cursor and each transaction; code inside a transaction runs its
// statements on the Transaction (a Conn) instead of locking again. Every
// statement checks the caller's context first, and a transaction that is
// not committed is rolled back on every way out. Where this mutex sits in the
// order of the library's locks: catalogue/catalogue.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <thread>
#include <variant>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "catalogue/durability.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelvane::catalogue::sql {

// database/sql's sql.ErrNoRows.
inline const base::Error ErrNoRows = base::NewError("sql: no rows in result set");
// A statement or transaction was started on a connection this thread
// already holds (a cursor still open, say); it would otherwise deadlock.
inline const base::Error ErrConnectionHeld = base::NewError("sqlite: connection already held by this thread");
inline const base::Error ErrTransactionDone = base::NewError("sql: transaction has already been committed or rolled back");

// An error SQLite reported: its message, with the result codes kept.
class SqliteError final : public base::ErrorImpl {
public:
  SqliteError(std::string text, int code, int extended)
      : ErrorImpl(std::move(text)), code_(code), extended_(extended) {}
  int code() const { return code_; }  // primary result code (SQLITE_ERROR, SQLITE_IOERR, ...)
  int extended() const { return extended_; }

private:
  int code_;
  int extended_;
};

base::Error MakeSqliteError(std::string text, int code, int extended = 0);
// The primary SQLite result code found in err's chain, or 0.
int SqliteCodeOf(const base::Error& err);
// True for SQLITE_IOERR, SQLITE_CORRUPT and SQLITE_NOTADB: the file itself
// may be damaged.
bool IsStorageFault(const base::Error& err);

// A bound parameter. It keeps a view of the text or bytes it is given, not a
// copy: what it views must outlive the statement it is bound to, so a
// temporary string or byte buffer does not bind.
struct Arg {
  Arg(std::nullptr_t) : v(std::monostate{}) {}
  Arg(std::int64_t i) : v(i) {}
  Arg(int i) : v(static_cast<std::int64_t>(i)) {}
  Arg(std::uint16_t i) : v(static_cast<std::int64_t>(i)) {}
  Arg(std::uint32_t i) : v(static_cast<std::int64_t>(i)) {}
  Arg(bool b) : v(static_cast<std::int64_t>(b ? 1 : 0)) {}
  Arg(double d) : v(d) {}
  Arg(std::string_view s) : v(s) {}
  Arg(const std::string& s) : v(std::string_view(s)) {}
  Arg(std::string&&) = delete;
  Arg(const char* s) : v(std::string_view(s)) {}
  Arg(base::ByteView b) : v(b) {}
  Arg(const base::Bytes& b) : v(base::ByteView(b)) {}
  Arg(base::Bytes&&) = delete;
  std::variant<std::monostate, std::int64_t, double, std::string_view, base::ByteView> v;
};
using Args = std::vector<Arg>;

enum class Type { Null, Integer, Float, Text, Blob };

// One column value copied out of a result row.
struct Value {
  Type type = Type::Null;
  std::int64_t i = 0;
  double f = 0;
  std::string text;  // Text
  base::Bytes blob;  // Blob
};

// One column seen where it lies: the bytes of a text or blob belong to
// whoever holds the row (a Row, a RowBatch).
struct ValueView {
  Type type = Type::Null;
  std::int64_t i = 0;
  double f = 0;
  std::string_view bytes;  // Text and Blob
};

// A whole result row, copied, for single-row reads.
class Row {
public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const { return values_[i]; }
  // Typed reads in the manner of database/sql's Scan: a NULL or a value of
  // another type is an error, and so is an integer outside the target type.
  base::Result<std::int64_t> Int64(std::size_t i) const;
  base::Result<std::uint16_t> Uint16(std::size_t i) const;
  base::Result<std::string> Text(std::size_t i) const;
  base::Result<base::Bytes> Blob(std::size_t i) const;
  // The row seen in place, through views that last as long as this row.
  std::vector<ValueView> Views() const;

private:
  std::vector<Value> values_;
};

// Typed reads of a row seen in place, with Row's rules and errors; the
// text and blob views last as long as the row's holder.
class RowView {
public:
  RowView(const ValueView* values, std::size_t n) : values_(values), n_(n) {}
  std::size_t size() const { return n_; }
  base::Result<std::int64_t> Int64(std::size_t i) const;
  base::Result<std::uint16_t> Uint16(std::size_t i) const;
  base::Result<std::string_view> Text(std::size_t i) const;
  base::Result<base::ByteView> Blob(std::size_t i) const;

private:
  const ValueView* values_;
  std::size_t n_;
};

class Rows;

// Rows of a cursor packed into storage that is kept from one batch to the
// next: a long list read batch by batch allocates nothing once the storage
// has grown to a batch, where a Row per row costs a heap string or blob
// per column.
class RowBatch {
public:
  // Drops the rows held, then steps the cursor for up to max rows and packs
  // them. The number packed; fewer than max means that the cursor ended. A
  // failed step is returned unwrapped (the cursor is closed then).
  base::Result<std::size_t> Fill(Rows& rows, std::size_t max);
  std::size_t size() const { return rows_; }
  RowView at(std::size_t i) const { return RowView(values_.data() + i * columns_, columns_); }

private:
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::vector<ValueView> values_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // where each column's bytes lie in bytes_
  std::vector<char> bytes_;
};

class Database;

// The connection lock: held by a cursor or transaction for its lifetime.
class ConnLock {
public:
  ConnLock() = default;
  ~ConnLock() { Release(); }
  ConnLock(ConnLock&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  ConnLock& operator=(ConnLock&& o) noexcept;
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;
  void Release();
  bool held() const { return db_ != nullptr; }

private:
  friend class Database;
  explicit ConnLock(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

// An open result set. Holds the connection (through its own lock, or the
// transaction's) until it is closed or destroyed.
class Rows {
public:
  Rows() = default;
  ~Rows() { Close(); }
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Steps to the next row: true when there is one, false at the end.
  base::Result<bool> Next();
  // The current row, copied.
  Row Current() const;
  base::Result<std::string> Text(int col) const;
  void Close();

private:
  friend class Database;
  friend class Transaction;
  friend class RowBatch;
  // A cursor of a transaction: the transaction finalizes it when it ends, so
  // it can never step on the connection after the lock is given up.
  struct TxCursor {
    sqlite3_stmt* stmt = nullptr;
  };
  Rows(Database* db, sqlite3_stmt* stmt, ConnLock lock) : db_(db), stmt_(stmt), lock_(std::move(lock)) {}
  Rows(Database* db, std::shared_ptr<TxCursor> cursor) : db_(db), txCursor_(std::move(cursor)) {}
  sqlite3_stmt* stmt() const { return txCursor_ ? txCursor_->stmt : stmt_; }
  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  ConnLock lock_;
  std::shared_ptr<TxCursor> txCursor_;
};

// What runs statements: the database itself (each call takes the connection
// lock) or an open transaction (already holding it).
class Conn {
public:
  virtual ~Conn() = default;
  // Runs a statement to its end; returns the number of rows it changed.
  virtual base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // The first row of a query, or ErrNoRows.
  virtual base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, const Args& args = {}) = 0;
};

class Transaction;

// A statement fault for tests: called before every statement (BEGIN and
// COMMIT included, ROLLBACK never) with the statement's text; a non-null
// error makes that statement fail with it before it runs.
using FaultHook = std::function<base::Error(std::string_view sql)>;

class Database final : public Conn {
public:
  struct Options {
    // Open read-write and create when missing (else read-write only).
    bool create = true;
    // Open for reading only (create is then ignored): nothing is written.
    bool readOnly = false;
    // The VFS name, or empty for the default.
    std::string vfs;
  };

  // Opens the file at path (taken literally: never as a URI).
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path, const Options& options);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // What a close does with the write-ahead log: copy it into the file and
  // empty it, or leave both files exactly as they are (a file that is
  // refused is not rewritten).
  enum class OnClose { Checkpoint, LeaveFiles };
  // Closes the connection; later calls fail. Waits for the connection lock.
  base::Status Close(OnClose mode = OnClose::Checkpoint);

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args& args = {}) override;
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Args& args = {}) override;
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, const Args& args = {}) override;

  // Runs one statement as its own transaction with the given durability.
  base::Result<std::int64_t> ExecWith(const base::Context& ctx, Durability durability, std::string_view sql,
                                      const Args& args = {});

  // Begins a transaction ("BEGIN"); it holds the connection until it ends.
  // An ordered one commits without flushing the log (Durability).
  base::Result<Transaction> Begin(const base::Context& ctx, Durability durability = Durability::Flushed);

  // From now on the write-ahead log is copied into the database file on a
  // connection and a thread of its own, once a commit leaves `pages` pages
  // or more in it, instead of inside that commit: a commit then appends to
  // the log and syncs it (its durability is the log's), and the copy and
  // the file's sync run outside whatever lock the committing caller holds.
  // The copy is SQLite's passive checkpoint, crash-safe at every point. It
  // stops with the connection.
  base::Status StartBackgroundCheckpoints(const std::string& path, const std::string& vfs, int pages = 1000);

  void SetFaultHook(FaultHook hook);
  // Makes the n-th statement from now (1 = the next) fail with err, once.
  void FailNthStatement(int n, base::Error err);
  // Calls onCommit, with the connection held, after each committed write
  // (a statement outside a transaction, or a transaction's COMMIT) that
  // changed a row of one of the tables. A rolled back write calls nothing;
  // a commit that fails after its last statement may still call it.
  void WatchTables(std::vector<std::string> tables, std::function<void()> onCommit);

private:
  friend class ConnLock;
  friend class Rows;
  friend class Transaction;
  explicit Database(sqlite3* db) : db_(db) {}

  // Takes mu_ and hands it to the returned ConnLock, which gives it back
  // (unlock) when it is released: the lock outlives this call, so the
  // analysis cannot follow it.
  base::Result<ConnLock> lock() NO_THREAD_SAFETY_ANALYSIS;
  void unlock() NO_THREAD_SAFETY_ANALYSIS;
  // For the analysis: mu_ is held here through a ConnLock (the caller's, a
  // cursor's or a transaction's), which it cannot see across the move.
  void assertHeld() const ASSERT_CAPABILITY(mu_) {}
  // The statement primitives; the caller holds the connection.
  base::Result<sqlite3_stmt*> prepareLocked(const base::Context& ctx, std::string_view sql, const Args& args)
      REQUIRES(mu_);
  base::Result<std::int64_t> execLocked(const base::Context& ctx, std::string_view sql, const Args& args)
      REQUIRES(mu_);
  base::Result<Row> queryRowLocked(const base::Context& ctx, std::string_view sql, const Args& args) REQUIRES(mu_);
  // Hands a statement that execLocked or queryRowLocked prepared back to
  // the cache (reset, bindings cleared), or finalizes it when the cache is
  // full. The caller holds the connection.
  void releaseLocked(std::string_view sql, sqlite3_stmt* stmt) REQUIRES(mu_);
  void finalizeCachedLocked() REQUIRES(mu_);
  base::Error lastError(int rc) const REQUIRES(mu_);
  // After a statement: once the connection is outside a transaction, a
  // watched change is reported (when the statement succeeded) or dropped.
  void settleWatchedLocked(bool succeeded) REQUIRES(mu_);
  static void watchedUpdate(void* self, int op, const char* database, const char* table, long long rowid);
  // The sync level an ordered commit lowers, read and set straight on the
  // handle (outside a transaction), so that no fault hook or statement
  // count sees it. beginOrderedLocked lowers the level to NORMAL when the
  // log is a write-ahead log and the level is above NORMAL, and returns the
  // level to put back, or -1 when nothing changed; endOrderedLocked puts
  // it back.
  base::Result<int> beginOrderedLocked() REQUIRES(mu_);
  void endOrderedLocked(int level) REQUIRES(mu_);

  base::Mutex mu_ ACQUIRED_BEFORE(hookMu_);
  sqlite3* db_ GUARDED_BY(mu_);
  // Statements of Exec and QueryRow kept prepared by their text: the same
  // few statements run thousands of times in a refresh or an import, and
  // preparing one costs more than running it. Guarded by the connection.
  // A statement in use leaves a null in its slot and is put back on release;
  // lookups by the caller's view allocate nothing.
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, textHash, std::equal_to<>> stmtCache_ GUARDED_BY(mu_);
  // The thread holding mu_, for the re-entrancy check in lock().
  std::atomic<std::thread::id> owner_{};
  // A sync level that an ordered commit could not put back, or -1; tried
  // again before the next statement.
  int pendingSyncLevel_ GUARDED_BY(mu_) = -1;
  base::Mutex hookMu_;
  FaultHook hook_ GUARDED_BY(hookMu_);
  std::vector<std::string> watchedTables_ GUARDED_BY(mu_);
  std::function<void()> onWatchedCommit_ GUARDED_BY(mu_);
  bool watchedTouched_ GUARDED_BY(mu_) = false;
  // The background checkpoints, when started; the log hook that wakes them
  // runs inside commits, with the connection held.
  struct checkpointer;
  void stopCheckpointsLocked() REQUIRES(mu_);
  // Owned; freed by stopCheckpointsLocked.
  checkpointer* checkpointer_ GUARDED_BY(mu_) = nullptr;
};

// An open transaction. Not committed means rolled back: by Rollback, by a
// statement that found its context done, or by the destructor.
class Transaction final : public Conn {
public:
  Transaction() = default;
  ~Transaction() override { (void)Rollback(); }
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&& o) noexcept;

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args& args = {}) override;
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Args& args = {}) override;
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, const Args& args = {}) override;

  // Checks the context (a done context rolls back and returns its error),
  // then commits. A failed commit leaves the transaction rolled back.
  base::Status Commit(const base::Context& ctx);
  // Rolls back; no-op once the transaction has ended.
  base::Status Rollback();
  bool active() const { return db_ != nullptr; }

private:
  friend class Database;
  Transaction(Database* db, ConnLock lock, int restoreLevel)
      : db_(db), lock_(std::move(lock)), restoreLevel_(restoreLevel) {}
  base::Status checkContext(const base::Context& ctx);
  // Puts the sync level back after an ordered transaction ends.
  void endOrdered();
  // Finalizes the cursors still open on this transaction.
  void endCursors();
  Database* db_ = nullptr;
  ConnLock lock_;
  std::vector<std::weak_ptr<Rows::TxCursor>> cursors_;
  int restoreLevel_ = -1;  // the sync level to put back, or -1
};

}  // namespace zelvane::catalogue::sql
