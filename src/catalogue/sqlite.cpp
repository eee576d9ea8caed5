/*
 * Runs SQL over one SQLite connection that has a single holder at a time. A call takes the lock,
 * gets a prepared or cached statement, binds, steps and copies the values out; a cursor or a
 * transaction keeps the lock for as long as it lives. Cursors opened inside a transaction borrow
 * its lock and are ended with it. SQLite's autocommit state decides when the callback for watched
 * tables may run and when a lowered flush level can be put back. A thread that already holds the
 * connection gets an error instead of waiting for itself.
 */
#include "catalogue/sqlite.h"

#include <sqlite3.h>

#include <limits>

#include "base/format.h"

namespace zelvane::catalogue::sql {

using base::Error;
using base::Result;
using base::Status;

// Callers pass the primary code as rc & 0xff: SQLITE_IOERR_READ is 266, which gives 10,
// SQLITE_IOERR. An extended code of 0 falls back to the primary one.
base::Error MakeSqliteError(std::string text, int code, int extended) {
  return base::MakeError<SqliteError>(std::move(text), code, extended == 0 ? code : extended);
}

// Gives 0, which is SQLITE_OK, for an error that did not come from SQLite.
int SqliteCodeOf(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e ? e->code() : 0;
}

// Compares primary codes, so the extended kinds of each fault match as well. A busy database or a
// broken constraint is not a storage fault.
bool IsStorageFault(const base::Error& err) {
  int code = SqliteCodeOf(err);
  return code == SQLITE_IOERR || code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// ---- Row ----

namespace {

// A column as the statement holds it: its number, or where its text or
// blob bytes lie until the next step.
struct columnRead {
  Type type = Type::Null;
  std::int64_t i = 0;
  double f = 0;
  const char* bytes = nullptr;
  std::size_t size = 0;
};

// The type is read before the value, because a conversion would make SQLite's answer about the
// type undefined. The bytes belong to the statement, so callers copy them before they step, reset
// or finalize it.
columnRead readColumn(sqlite3_stmt* stmt, int col) {
  columnRead c;
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      c.type = Type::Integer;
      c.i = sqlite3_column_int64(stmt, col);
      break;
    case SQLITE_FLOAT:
      c.type = Type::Float;
      c.f = sqlite3_column_double(stmt, col);
      break;
    case SQLITE_TEXT:
      c.type = Type::Text;
      c.bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      break;
    case SQLITE_BLOB:
      c.type = Type::Blob;
      // SQLite returns a null pointer for a zero-length blob; the size then stays 0 while the type
      // still says Blob.
      c.bytes = static_cast<const char*>(sqlite3_column_blob(stmt, col));
      break;
    // NULL lands here and keeps the default type and zero values.
    default:
      return c;
  }
  // The size is asked for after the bytes, as SQLite wants.
  if (c.bytes != nullptr) c.size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
  return c;
}

// Row and RowView read their columns with the same rules and errors.
template <class V>
Result<std::int64_t> int64Of(const V* values, std::size_t n, std::size_t i) {
  if (i >= n) return base::NewError("sql: column index out of range");
  const V& v = values[i];
  // No conversion is made: a float 3.0 or the text "3" is an error, although SQLite itself would
  // turn either into 3.
  if (v.type != Type::Integer) return base::Errorf("sql: column %d is not an integer", static_cast<int>(i));
  return v.i;
}

// Refuses what the cast would wrap: 65535 passes, while 65536 would become 0 and -1 would become
// 65535. An error from the integer read is handed on unchanged.
Result<std::uint16_t> uint16Of(const Result<std::int64_t>& v, std::size_t i) {
  if (!v.ok()) return v.error();
  if (*v < 0 || *v > 65535) {
    return base::Errorf("sql: converting column %d: value %d out of range for uint16", static_cast<int>(i), *v);
  }
  return static_cast<std::uint16_t>(*v);
}

}  // namespace

Result<std::int64_t> Row::Int64(std::size_t i) const { return int64Of(values_.data(), values_.size(), i); }

Result<std::uint16_t> Row::Uint16(std::size_t i) const {
  return uint16Of(Int64(i), i);
}

// Text and blob stand in for each other byte for byte, here and in Blob; numbers and NULL are
// errors.
Result<std::string> Row::Text(std::size_t i) const {
  if (i >= values_.size()) return base::NewError("sql: column index out of range");
  const Value& v = values_[i];
  if (v.type == Type::Text) return v.text;
  if (v.type == Type::Blob) return std::string(base::AsString(v.blob));
  return base::Errorf("sql: column %d is not text", static_cast<int>(i));
}

Result<base::Bytes> Row::Blob(std::size_t i) const {
  if (i >= values_.size()) return base::NewError("sql: column index out of range");
  const Value& v = values_[i];
  if (v.type == Type::Blob) return v.blob;
  if (v.type == Type::Text) return base::ToBytes(v.text);
  return base::Errorf("sql: column %d is not a blob", static_cast<int>(i));
}

// The views point into this row's own strings and blobs, so they hold only while the row lives and
// is not changed.
std::vector<ValueView> Row::Views() const {
  std::vector<ValueView> out(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const Value& v = values_[i];
    out[i].type = v.type;
    out[i].i = v.i;
    out[i].f = v.f;
    if (v.type == Type::Text) out[i].bytes = v.text;
    if (v.type == Type::Blob) out[i].bytes = base::AsString(v.blob);
  }
  return out;
}

// ---- RowView ----

Result<std::int64_t> RowView::Int64(std::size_t i) const { return int64Of(values_, n_, i); }

Result<std::uint16_t> RowView::Uint16(std::size_t i) const {
  return uint16Of(Int64(i), i);
}

// Unlike Row::Text this copies nothing; the result lasts only as long as the bytes behind the
// view.
Result<std::string_view> RowView::Text(std::size_t i) const {
  if (i >= n_) return base::NewError("sql: column index out of range");
  const ValueView& v = values_[i];
  if (v.type == Type::Text || v.type == Type::Blob) return v.bytes;
  return base::Errorf("sql: column %d is not text", static_cast<int>(i));
}

Result<base::ByteView> RowView::Blob(std::size_t i) const {
  if (i >= n_) return base::NewError("sql: column index out of range");
  const ValueView& v = values_[i];
  if (v.type == Type::Blob || v.type == Type::Text) return base::AsBytes(v.bytes);
  return base::Errorf("sql: column %d is not a blob", static_cast<int>(i));
}

// ---- RowBatch ----

Result<std::size_t> RowBatch::Fill(Rows& rows, std::size_t max) {
  // Views taken from the previous fill stop being valid here, since the byte buffer is used again.
  rows_ = 0;
  values_.clear();
  spans_.clear();
  bytes_.clear();
  // Stops at max rows or at the end of the cursor, so a count below max means that the cursor has
  // run out. After an error the views have not been set, and the batch must not be read.
  while (rows_ < max) {
    auto more = rows.Next();
    if (!more.ok()) return more.error();
    if (!*more) break;
    sqlite3_stmt* stmt = rows.stmt();
    const int n = sqlite3_column_count(stmt);
    if (rows_ == 0) columns_ = static_cast<std::size_t>(n);
    for (int col = 0; col < n; ++col) {
      const columnRead c = readColumn(stmt, col);
      ValueView v;
      v.type = c.type;
      v.i = c.i;
      v.f = c.f;
      // The view is set once the batch is whole: bytes_ may still move.
      spans_.emplace_back(bytes_.size(), c.size);
      if (c.size > 0) bytes_.insert(bytes_.end(), c.bytes, c.bytes + c.size);
      values_.push_back(v);
    }
    ++rows_;
  }
  // values_ and spans_ grow together, one entry per column, so k means the same column in both.
  // The texts "ab" and "cde" leave "abcde" in bytes_ with spans (0, 2) and (2, 3).
  for (std::size_t k = 0; k < values_.size(); ++k) {
    ValueView& v = values_[k];
    if (v.type != Type::Text && v.type != Type::Blob) continue;
    v.bytes = std::string_view(bytes_.data() + spans_[k].first, spans_[k].second);
  }
  return rows_;
}

namespace {

Value columnValue(sqlite3_stmt* stmt, int col) {
  const columnRead c = readColumn(stmt, col);
  Value v;
  v.type = c.type;
  v.i = c.i;
  v.f = c.f;
  if (c.type == Type::Text) v.text.assign(c.bytes, c.size);
  // An empty blob stays an empty vector under type Blob, which still tells it apart from NULL.
  if (c.type == Type::Blob && c.size > 0) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes);
    v.blob.assign(p, p + c.size);
  }
  return v;
}

// Copies each column, so the row outlives the statement; queryRowLocked needs that, because it
// resets the statement before it returns.
Row currentRow(sqlite3_stmt* stmt) {
  int n = sqlite3_column_count(stmt);
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(columnValue(stmt, i));
  return Row(std::move(values));
}

}  // namespace

// ---- ConnLock ----

ConnLock& ConnLock::operator=(ConnLock&& o) noexcept {
  // The lock held so far is released first, and the source is emptied, so each lock is released
  // once.
  if (this != &o) {
    Release();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

// Clears its pointer, so a second call does nothing.
void ConnLock::Release() {
  if (db_) {
    db_->unlock();
    db_ = nullptr;
  }
}

// ---- Rows ----

Rows::Rows(Rows&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), lock_(std::move(o.lock_)), txCursor_(std::move(o.txCursor_)) {
  // The source keeps no statement, so closing or destroying it cannot finalize the one that moved.
  o.db_ = nullptr;
  o.stmt_ = nullptr;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Ends the old statement while its own lock is still held; only then is the lock replaced.
    Close();
    db_ = o.db_;
    stmt_ = o.stmt_;
    lock_ = std::move(o.lock_);
    txCursor_ = std::move(o.txCursor_);
    o.db_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

// After false the Rows still hold their statement and lock until Close. After an error they are
// closed already, and a further call reports that.
Result<bool> Rows::Next() {
  sqlite3_stmt* st = stmt();
  if (!st) return base::NewError("sql: Rows are closed");
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->assertHeld();
  // The message has to be taken before Close, which finalizes the statement and clears db_.
  Error err = db_->lastError(rc);
  Close();
  return err;
}

// Valid only after a Next that returned true, and the copy survives the following step.
Row Rows::Current() const { return currentRow(stmt()); }

Result<std::string> Rows::Text(int col) const {
  sqlite3_stmt* st = stmt();
  if (!st || col >= sqlite3_column_count(st)) return base::NewError("sql: column index out of range");
  int type = sqlite3_column_type(st, col);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return base::Errorf("sql: column %d is not text", col);
  const unsigned char* p = sqlite3_column_text(st, col);
  int n = sqlite3_column_bytes(st, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// The statement goes before the lock: once the lock is free another thread may use the connection,
// and SQLite does no locking of its own here. For a transaction's cursor the shared pointer is
// nulled too, so endCursors does not finalize the statement again. Closing twice does nothing
// more.
void Rows::Close() {
  if (stmt_) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  if (txCursor_) {
    if (txCursor_->stmt) sqlite3_finalize(txCursor_->stmt);
    txCursor_->stmt = nullptr;
    txCursor_.reset();
  }
  db_ = nullptr;
  lock_.Release();
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, const Options& options) {
  // NOMUTEX turns off SQLite's own mutex for the connection, so this class's lock is what keeps
  // threads apart. EXRESCODE makes the open call itself return extended codes.
  int flags = (options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  if (options.create && !options.readOnly) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, options.vfs.empty() ? nullptr : options.vfs.c_str());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // The text and code are copied out before that; without a handle the code alone gives the
    // text.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    return MakeSqliteError(msg, rc & 0xff, ext);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Database>(new Database(db));
}

// Destructors are outside the analysis: nothing else can hold the object.
Database::~Database() {
  stopCheckpointsLocked();
  finalizeCachedLocked();
  if (db_) sqlite3_close_v2(db_);
}

// A null entry marks a statement that is out in use; whoever has it disposes of it.
void Database::finalizeCachedLocked() {
  for (auto& [sql, stmt] : stmtCache_) {
    if (stmt) sqlite3_finalize(stmt);
  }
  stmtCache_.clear();
}

// Puts a statement back for the next call with the same text. An empty slot takes it; a filled
// slot means that two copies were running, and this one is finalized. A new text is added only
// while there are fewer than 96, and nothing is evicted, so later texts are prepared afresh each
// time.
void Database::releaseLocked(std::string_view sql, sqlite3_stmt* stmt) {
  constexpr std::size_t kCachedStatements = 96;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (auto slot = stmtCache_.find(sql); slot != stmtCache_.end()) {
    if (slot->second == nullptr) {
      slot->second = stmt;
      return;
    }
  } else if (stmtCache_.size() < kCachedStatements) {
    stmtCache_.emplace(std::string(sql), stmt);
    return;
  }
  sqlite3_finalize(stmt);
}

Status Database::Close(OnClose mode) {
  auto held = lock();
  // A thread that still has Rows or a Transaction open on this connection gets the error here, and
  // nothing is closed.
  if (!held.ok()) return held.error();
  assertHeld();
  if (!db_) return base::Ok();
  // The checkpoint connection goes first, so that this one is the last and
  // its close copies what is left of the log into the file.
  stopCheckpointsLocked();
  finalizeCachedLocked();
  // The log is copied into the file and emptied before the connection goes,
  // so that the database file alone (a copy, a backup) holds everything.
  // SQLite's own checkpoint at the last close is skipped when another
  // connection to the file is still open; this one is not. A busy result
  // leaves the log as it is, which loses nothing.
  if (mode == OnClose::Checkpoint) {
    (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  } else {
    (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  // sqlite3_close refuses while a statement is unfinalized. The caller is then told, but the
  // object counts as closed in both cases.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = lastError(rc);
    // Statements still open: let SQLite finish closing when they go.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return base::Ok();
}

Result<ConnLock> Database::lock() {
  // Only this thread ever stores its own id, so a match is certain; a different or stale value
  // just leads on to the mutex. Without the test, an Exec made while the same thread has Rows open
  // would wait for itself.
  if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) return ErrConnectionHeld;
  mu_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  return ConnLock(this);
}

// The owner is cleared before the mutex is released. In the other order this store could wipe out
// the id of the next holder.
void Database::unlock() {
  owner_.store(std::thread::id(), std::memory_order_release);
  mu_.unlock();
}

// SQLite keeps the message of the most recent call on the connection, so this must run before the
// next one, finalize included. With no connection the text comes from the code alone.
Error Database::lastError(int rc) const {
  if (!db_) return MakeSqliteError(sqlite3_errstr(rc), rc & 0xff, rc);
  int ext = sqlite3_extended_errcode(db_);
  return MakeSqliteError(sqlite3_errmsg(db_), rc & 0xff, ext);
}

void Database::SetFaultHook(FaultHook hook) {
  // The hook has its own mutex, so it can be set while someone holds the connection.
  base::MutexLock g(hookMu_);
  hook_ = std::move(hook);
}

void Database::FailNthStatement(int n, Error err) {
  // Shared, because copies of the hook must go on with one count. With n = 2 the first statement
  // passes, the second fails and the third passes again. BEGIN and COMMIT are counted, as they too
  // go through prepareLocked.
  auto count = std::make_shared<int>(0);
  SetFaultHook([count, n, err](std::string_view) -> Error {
    if (++*count == n) return err;
    return Error();
  });
}

// Returns a statement that is bound but not yet stepped. The caller owns it and must hand it to
// releaseLocked or finalize it.
Result<sqlite3_stmt*> Database::prepareLocked(const base::Context& ctx, std::string_view sql, const Args& args) {
  if (Error e = ctx.Err()) return e;
  if (!db_) return base::NewError("sql: database is closed");
  // A flush level that could not be put back is tried again here, but only outside a transaction,
  // where SQLite allows the change.
  if (pendingSyncLevel_ >= 0 && sqlite3_get_autocommit(db_)) endOrderedLocked(pendingSyncLevel_);
  {
    base::MutexLock g(hookMu_);
    // Runs before SQLite sees the statement, so an injected failure leaves the database as it was.
    if (hook_) {
      if (Error e = hook_(sql)) return e;
    }
  }
  // SQLite takes the length as an int; a larger size would turn negative, which means "read up to
  // the first zero byte".
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::NewError("sql: statement too long");
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = SQLITE_OK;
  // A cached statement is taken out while in use, so a statement running
  // twice at once (a cursor and an Exec of the same text) gets its own.
  if (auto cached = stmtCache_.find(sql); cached != stmtCache_.end() && cached->second != nullptr) {
    stmt = cached->second;
    // The emptied slot stays in the map, which is how releaseLocked knows where the statement
    // belongs.
    cached->second = nullptr;
  } else {
    rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      Error err = lastError(rc);
      sqlite3_finalize(stmt);
      return err;
    }
  }
  // Blank text or a lone comment prepares without an error but gives no statement.
  if (!stmt) return base::NewError("sql: empty statement");
  // SQLite would treat a parameter left unbound as NULL, so a wrong count is refused here.
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    sqlite3_finalize(stmt);
    return base::Errorf("sql: expected %d arguments, got %d", want, static_cast<int>(args.size()));
  }
  // SQLite numbers parameters from 1, so args[0] goes to index 1. Text and blobs are bound as
  // SQLITE_TRANSIENT, which copies them; the caller's views need not outlive this call even if a
  // cursor steps later.
  for (std::size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const auto& v = args[i].v;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
      // An empty view may have no data pointer, which SQLite would bind as
      // NULL; an empty text is still text.
      rc = sqlite3_bind_text64(stmt, idx, s->data() ? s->data() : "", s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& b = std::get<base::ByteView>(v);
      // A zero-length blob is still a blob, not NULL.
      static const std::uint8_t empty = 0;
      rc = sqlite3_bind_blob64(stmt, idx, b.empty() ? &empty : b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      Error err = lastError(rc);
      sqlite3_finalize(stmt);
      return err;
    }
  }
  return stmt;
}

Result<std::int64_t> Database::execLocked(const base::Context& ctx, std::string_view sql, const Args& args) {
  auto stmt = prepareLocked(ctx, sql, args);
  if (!stmt.ok()) return stmt.error();
  int rc;
  // Rows that the statement yields, from a RETURNING clause for example, are stepped over so that
  // it runs to its end.
  do {
    rc = sqlite3_step(*stmt);
  } while (rc == SQLITE_ROW);
  if (rc != SQLITE_DONE) {
    Error err = lastError(rc);
    sqlite3_finalize(*stmt);
    settleWatchedLocked(false);
    return err;
  }
  // SQLite keeps the count of the last INSERT, UPDATE or DELETE, so the number has no meaning for
  // a BEGIN or COMMIT.
  const auto changes = static_cast<std::int64_t>(sqlite3_changes64(db_));
  releaseLocked(sql, *stmt);
  settleWatchedLocked(true);
  return changes;
}

// Replaces an earlier list and callback. Call it with no Rows or Transaction open on this thread,
// since without the lock it returns and registers nothing.
void Database::WatchTables(std::vector<std::string> tables, std::function<void()> onCommit) {
  auto held = lock();
  if (!held.ok()) return;
  assertHeld();
  watchedTables_ = std::move(tables);
  onWatchedCommit_ = std::move(onCommit);
  // The hook belongs to this connection, so changes made through another one are not reported.
  sqlite3_update_hook(db_, &Database::watchedUpdate, this);
}

// Runs inside sqlite3_step, with the connection held by the stepping call.
void Database::watchedUpdate(void* self, int, const char*, const char* table, long long) NO_THREAD_SAFETY_ANALYSIS {
  auto* db = static_cast<Database*>(self);
  // One touched row is enough, so later rows skip the comparison. SQLite forbids using the
  // connection inside this hook; it therefore only sets a flag, and settleWatchedLocked makes the
  // call later.
  if (db->watchedTouched_ || table == nullptr) return;
  for (const std::string& t : db->watchedTables_) {
    if (t == table) {
      db->watchedTouched_ = true;
      return;
    }
  }
}

void Database::settleWatchedLocked(bool succeeded) {
  // Inside a transaction the flag stays up until the COMMIT statement settles it: three inserts in
  // one transaction give one callback, and a lone insert gives one when it ends.
  if (!watchedTouched_ || db_ == nullptr || !sqlite3_get_autocommit(db_)) return;
  watchedTouched_ = false;
  // The connection is still held here, so a callback that calls back into this database on the
  // same thread gets ErrConnectionHeld.
  if (succeeded && onWatchedCommit_) onWatchedCommit_();
}

// Takes the first row and drops the rest. No row at all is ErrNoRows, which callers tell apart
// from a failure.
Result<Row> Database::queryRowLocked(const base::Context& ctx, std::string_view sql, const Args& args) {
  auto stmt = prepareLocked(ctx, sql, args);
  if (!stmt.ok()) return stmt.error();
  int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_ROW) {
    Row row = currentRow(*stmt);
    releaseLocked(sql, *stmt);
    settleWatchedLocked(true);
    return row;
  }
  if (rc == SQLITE_DONE) {
    releaseLocked(sql, *stmt);
    settleWatchedLocked(true);
    return ErrNoRows;
  }
  Error err = lastError(rc);
  sqlite3_finalize(*stmt);
  settleWatchedLocked(false);
  return err;
}

Result<std::int64_t> Database::Exec(const base::Context& ctx, std::string_view sql, const Args& args) {
  auto held = lock();
  if (!held.ok()) return held.error();
  assertHeld();
  return execLocked(ctx, sql, args);
}

Result<Rows> Database::Query(const base::Context& ctx, std::string_view sql, const Args& args) {
  auto held = lock();
  if (!held.ok()) return held.error();
  assertHeld();
  auto stmt = prepareLocked(ctx, sql, args);
  if (!stmt.ok()) return stmt.error();
  // The lock moves into the Rows, so other threads wait until they are closed. On the error paths
  // above it is released on return.
  return Rows(this, *stmt, std::move(*held));
}

Result<Row> Database::QueryRow(const base::Context& ctx, std::string_view sql, const Args& args) {
  auto held = lock();
  if (!held.ok()) return held.error();
  assertHeld();
  return queryRowLocked(ctx, sql, args);
}

namespace {

// The first column of a pragma's one row, as text.
base::Result<std::string> pragmaText(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return MakeSqliteError(sqlite3_errmsg(db), rc & 0xff, sqlite3_extended_errcode(db));
  std::string out;
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* p = sqlite3_column_text(stmt, 0);
    if (p) out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  base::Error err;
  if (rc != SQLITE_OK) err = MakeSqliteError(sqlite3_errmsg(db), rc & 0xff, sqlite3_extended_errcode(db));
  sqlite3_finalize(stmt);
  if (err) return err;
  return out;
}

// SQLite's number for NORMAL; OFF is 0 and FULL is 2.
constexpr int kSyncNormal = 1;

}  // namespace

// Returns the level to put back, or -1 if nothing was changed. In WAL mode at level 2 it sets
// NORMAL and returns 2; levels 1 and 0 are left alone, since NORMAL would change nothing or raise
// the level.
Result<int> Database::beginOrderedLocked() {
  if (!db_) return base::NewError("sql: database is closed");
  auto mode = pragmaText(db_, "PRAGMA journal_mode");
  if (!mode.ok()) return mode.error();
  // Only the write-ahead log brings back a prefix of its commits after a
  // power cut; a rollback journal may not, so there nothing is lowered.
  if (*mode != "wal") return -1;
  auto level = pragmaText(db_, "PRAGMA synchronous");
  if (!level.ok()) return level.error();
  int was = 0;
  for (char ch : *level) {
    if (ch < '0' || ch > '9') return -1;
    was = was * 10 + (ch - '0');
  }
  if (was <= kSyncNormal) return -1;
  int rc = sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return lastError(rc);
  return was;
}

void Database::endOrderedLocked(int level) {
  // Takes the -1 from beginOrderedLocked as "nothing to put back", so callers need not test for
  // it.
  if (level < 0 || !db_) return;
  const std::string stmt = "PRAGMA synchronous = " + std::to_string(level);
  // Outside a transaction the pragma only sets a flag; should it ever
  // fail, it is tried again before the next statement, so no later commit
  // goes unflushed by mistake.
  pendingSyncLevel_ = sqlite3_exec(db_, stmt.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? -1 : level;
}

Result<std::int64_t> Database::ExecWith(const base::Context& ctx, Durability durability, std::string_view sql,
                                        const Args& args) {
  // Handed over before the lock is taken: Exec takes it itself and would otherwise fail with
  // ErrConnectionHeld.
  if (durability == Durability::Flushed) return Exec(ctx, sql, args);
  auto held = lock();
  if (!held.ok()) return held.error();
  assertHeld();
  auto level = beginOrderedLocked();
  if (!level.ok()) return level.error();
  auto changed = execLocked(ctx, sql, args);
  // The level goes back whatever the statement did: every later commit on
  // this connection is flushed again.
  endOrderedLocked(*level);
  return changed;
}

Result<Transaction> Database::Begin(const base::Context& ctx, Durability durability) {
  auto held = lock();
  if (!held.ok()) return held.error();
  assertHeld();
  // Stays -1 for a flushed transaction, so its end changes no level. An ordered one lowers the
  // level before BEGIN, because SQLite does not change it inside a transaction.
  int restore = -1;
  if (durability == Durability::Ordered) {
    auto level = beginOrderedLocked();
    if (!level.ok()) return level.error();
    restore = *level;
  }
  // IMMEDIATE takes the write lock at once (waiting through the busy
  // handler): a deferred transaction that reads and then writes fails at
  // once when another process committed in between, and the background
  // host opens the same catalogue.
  auto r = execLocked(ctx, "BEGIN IMMEDIATE", {});
  // The usual cause is a write lock that could not be had in time. The level goes back first, and
  // the connection is freed on return.
  if (!r.ok()) {
    endOrderedLocked(restore);
    return r.error();
  }
  return Transaction(this, std::move(*held), restore);
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& o) noexcept
    : db_(o.db_), lock_(std::move(o.lock_)), cursors_(std::move(o.cursors_)), restoreLevel_(o.restoreLevel_) {
  // A source without db_ counts as finished: its calls return ErrTransactionDone and its Rollback
  // does nothing.
  o.db_ = nullptr;
  o.restoreLevel_ = -1;
}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  // A transaction still open in the target is rolled back first; otherwise its lock would be
  // released with the BEGIN still in force.
  if (this != &o) {
    (void)Rollback();
    db_ = o.db_;
    lock_ = std::move(o.lock_);
    cursors_ = std::move(o.cursors_);
    restoreLevel_ = o.restoreLevel_;
    o.db_ = nullptr;
    o.restoreLevel_ = -1;
  }
  return *this;
}

// Must run after the COMMIT or ROLLBACK and before db_ and the lock are given up. The stored level
// is cleared, so a second call restores nothing.
void Transaction::endOrdered() {
  const int level = restoreLevel_;
  restoreLevel_ = -1;
  db_->assertHeld();
  db_->endOrderedLocked(level);
}

// A cancelled context ends the whole transaction and not just the statement at hand: this call
// returns the context's error, and later ones return ErrTransactionDone.
Status Transaction::checkContext(const base::Context& ctx) {
  if (!db_) return ErrTransactionDone;
  if (Error e = ctx.Err()) {
    (void)Rollback();
    return e;
  }
  return base::Ok();
}

Result<std::int64_t> Transaction::Exec(const base::Context& ctx, std::string_view sql, const Args& args) {
  ZV_TRY(checkContext(ctx));
  db_->assertHeld();
  // A failed statement does not end the transaction here; the caller decides whether to go on or
  // roll back.
  return db_->execLocked(ctx, sql, args);
}

Result<Rows> Transaction::Query(const base::Context& ctx, std::string_view sql, const Args& args) {
  ZV_TRY(checkContext(ctx));
  db_->assertHeld();
  auto stmt = db_->prepareLocked(ctx, sql, args);
  if (!stmt.ok()) return stmt.error();
  // The Rows and the transaction may end in either order, so they share this holder, and the one
  // that finalizes the statement nulls it for the other. The transaction keeps only a weak
  // reference, so closed Rows free their holder at once.
  auto cursor = std::make_shared<Rows::TxCursor>();
  cursor->stmt = *stmt;
  cursors_.push_back(cursor);
  return Rows(db_, std::move(cursor));
}

// Runs before the transaction ends, so Rows that outlive it hold no statement they could step
// after another thread has taken the connection.
void Transaction::endCursors() {
  for (auto& weak : cursors_) {
    if (auto c = weak.lock(); c && c->stmt) {
      sqlite3_finalize(c->stmt);
      c->stmt = nullptr;
    }
  }
  cursors_.clear();
}

Result<Row> Transaction::QueryRow(const base::Context& ctx, std::string_view sql, const Args& args) {
  ZV_TRY(checkContext(ctx));
  db_->assertHeld();
  return db_->queryRowLocked(ctx, sql, args);
}

Status Transaction::Commit(const base::Context& ctx) {
  // A context cancelled by now turns the commit into a rollback.
  ZV_TRY(checkContext(ctx));
  endCursors();
  db_->assertHeld();
  // Goes through execLocked, so a watched table touched in this transaction triggers its callback
  // here.
  auto r = db_->execLocked(ctx, "COMMIT", {});
  if (!r.ok()) {
    // A failed COMMIT may leave the transaction open; end it here.
    (void)Rollback();
    return r.error();
  }
  endOrdered();
  db_ = nullptr;
  lock_.Release();
  return base::Ok();
}

Status Transaction::Rollback() {
  // Nothing is left to undo after a commit or an earlier rollback, so calling this again is
  // harmless.
  if (!db_) return base::Ok();
  endCursors();
  db_->assertHeld();
  Status result;
  // On some errors, such as a full disk, SQLite rolls back by itself; a second ROLLBACK would then
  // fail with no transaction active.
  if (db_->db_ && !sqlite3_get_autocommit(db_->db_)) {
    // Run directly and not through prepareLocked, so a cancelled context or the fault hook cannot
    // stop it.
    int rc = sqlite3_exec(db_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) result = db_->lastError(rc);
  }
  // The touched rows were not kept, so the mark is dropped without a callback; otherwise the next
  // unrelated statement would trigger one.
  db_->watchedTouched_ = false;
  endOrdered();
  db_ = nullptr;
  lock_.Release();
  return result;
}

}  // namespace zelvane::catalogue::sql
