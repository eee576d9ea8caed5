#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/sqlite.h"
#include "workspace/free_space.h"

namespace zelvane::catalogue {

namespace {

std::uint64_t nextCatalogueInstance() {
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

// The file is made private before SQLite first opens it, so that the -wal
// and -shm files it creates beside it take the same mode.
base::Status createPrivateFile(const std::string& path) {
  auto f = base::File::Open(path, O_RDWR | O_CREAT, 0600);
  if (!f.ok()) return f.error();
  return f->Close();
}

base::Status configure(sql::Database& db) {
  const base::Context ctx = base::Context::Background();
  auto fk = db.Exec(ctx, "PRAGMA foreign_keys = ON");
  if (!fk.ok()) return fk.error();
  // SQLite answers with the mode now in force; one that cannot use WAL
  // (a VFS without shared memory, say) keeps its old mode without an error.
  auto mode = db.QueryRow(ctx, "PRAGMA journal_mode = WAL");
  if (!mode.ok()) return mode.error();
  auto text = mode->Text(0);
  if (!text.ok()) return text.error();
  if (base::SimpleLower(*text) != "wal") {
    return base::Errorf("journal mode is %q, want %q", *text, "wal");
  }
  // The page cache may grow to 128 MiB (SQLite's default is 2 MiB): a
  // large library's refresh reads and rewrites every index row of a root
  // under the library's lock, and with a small cache each of those pages
  // comes back from the file (and the WAL) one read at a time. The cache
  // holds the file's pages, whose records stay sealed; it grows only as
  // far as the catalogue does.
  for (const char* stmt : {"PRAGMA synchronous = FULL", "PRAGMA busy_timeout = 10000", "PRAGMA cache_size = -131072"}) {
    auto r = db.Exec(ctx, stmt);
    if (!r.ok()) return r.error();
  }
  return base::Ok();
}

}  // namespace

Catalogue::Catalogue(std::unique_ptr<sql::Database> database, const secureblob::Key& k, const OpenOptions& options)
    : db(std::move(database)),
      key(k.Clone()),
      instance(nextCatalogueInstance()),
      clock(options.clock ? options.clock : &base::SystemClock()),
      freeSpace(options.freeSpace ? options.freeSpace : FreeSpaceFunc(workspace::FreeSpace)) {}

Catalogue::~Catalogue() { (void)Close(); }

base::Result<ChangeStamp> Catalogue::Changes(const base::Context& ctx) {
  // total_changes() counts every row this connection's statements wrote,
  // inside transactions too; data_version moves when another connection
  // commits. One statement, so the two are read at one point.
  auto row = db->QueryRow(ctx, "SELECT total_changes(), (SELECT data_version FROM pragma_data_version)");
  if (!row.ok()) return base::Errorf("catalogue: read change stamp: %w", row.error());
  auto changes = row->Int64(0);
  if (!changes.ok()) return changes.error();
  auto version = row->Int64(1);
  if (!version.ok()) return version.error();
  return ChangeStamp{instance, *changes, *version};
}

base::Status Catalogue::Close() {
  key.Clear();
  if (!db) return base::Ok();
  base::Status st = db->Close();
  db.reset();
  return st;
}

base::Result<std::unique_ptr<Catalogue>> Open(const std::string& path, const secureblob::Key& key) {
  return OpenWithOptions(path, key, OpenOptions{});
}

namespace {
std::atomic<std::uint64_t> policyRecordChanges{0};
}  // namespace

std::uint64_t PolicyRecordChanges() { return policyRecordChanges.load(std::memory_order_acquire); }

base::Result<std::unique_ptr<Catalogue>> OpenWithOptions(const std::string& path, const secureblob::Key& key,
                                                         const OpenOptions& options) {
  if (path.empty()) return ErrInvalidRecord;
  auto abs = base::Absolute(path);
  if (!abs.ok()) return base::Errorf("catalogue: absolute path: %w", abs.error());

  if (auto st = createPrivateFile(*abs); !st.ok()) return base::Errorf("catalogue: open: %w", st.error());
  sql::Database::Options dbOptions;
  dbOptions.create = true;
  dbOptions.vfs = options.vfs;
  auto database = sql::Database::Open(*abs, dbOptions);
  if (!database.ok()) return base::Errorf("catalogue: open: %w", database.error());
  if (options.faultHook) (*database)->SetFaultHook(options.faultHook);
  (*database)->WatchTables({"storage_roots", "folder_manifests", "profile_settings"},
                           [] { policyRecordChanges.fetch_add(1, std::memory_order_acq_rel); });
  if (auto st = configure(**database); !st.ok()) {
    (void)(*database)->Close();
    return base::Errorf("catalogue: configure database: %w", st.error());
  }

  // The log is copied into the file beside the library's work, not inside
  // the commit that fills it (a refresh's index write, under the library's
  // lock, fills it with a whole root's rows).
  if (auto st = (*database)->StartBackgroundCheckpoints(*abs, options.vfs); !st.ok()) {
    (void)(*database)->Close();
    return base::Errorf("catalogue: configure database: %w", st.error());
  }

  std::unique_ptr<Catalogue> c(new Catalogue(std::move(*database), key, options));
  const base::Context ctx = base::Context::Background();
  auto version = c->schemaVersion(ctx);
  if (!version.ok()) {
    (void)c->Close();
    return version.error();
  }
  c->openedFromSchema = *version;

  if (*version == 7) {
    auto backup = c->prepareSchema8Backup(ctx, *abs);
    if (!backup.ok()) {
      (void)c->Close();
      return backup.error();
    }
    c->migrationBackup = std::move(*backup);
  }

  Catalogue::MigrationOutcome outcome = c->migrateWithOutcome(ctx);
  if (outcome.err) {
    (void)c->Close();
    // A step that failed on an SQL error was rolled back whole: the file is
    // as it was and the backup of this opening is only one more copy of it.
    // After a failed commit, or an error that may mean a damaged file, the
    // backup may be the only sound copy and stays.
    if (!c->migrationBackup.Path.empty() && outcome.stepFailed && outcome.rolledBack &&
        sql::SqliteCodeOf(outcome.err) != 0 && !sql::IsStorageFault(outcome.err)) {
      (void)base::RemoveIfExists(c->migrationBackup.Path);
      (void)base::SyncDir(base::DirName(c->migrationBackup.Path));
    }
    return outcome.err;
  }
  return c;
}

base::Result<int> Catalogue::schemaVersion(const base::Context& ctx) {
  auto row = db->QueryRow(ctx, "PRAGMA user_version");
  if (!row.ok()) return base::Errorf("catalogue: read schema version: %w", row.error());
  auto v = row->Int64(0);
  if (!v.ok()) return base::Errorf("catalogue: read schema version: %w", v.error());
  return static_cast<int>(*v);
}

}  // namespace zelvane::catalogue
