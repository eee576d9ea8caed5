/*
 * Takes a checked copy of a version-7 catalogue before it is migrated. prepareSchema8Backup works
 * out the size from the page counts, checks the free space, picks an unused name, creates the file
 * empty and has SQLite write a consistent copy into it. The copy is then flushed, opened on its
 * own and verified, and finally measured and hashed. Until the last of these steps has passed, a
 * guard object deletes the file on the way out, so a backup that is reported to the caller has
 * passed them all.
 */
#include "catalogue/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "crypto/crypto.h"
#include "catalogue/catalogue.h"
#include "catalogue/sealed.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

// Takes over from the tenth for databases smaller than 40 MiB, where a tenth is less than 4 MiB.
constexpr std::uint64_t kMinMargin = 4ull * 1024 * 1024;

// The three texts are pasted into a SELECT statement, as names cannot be bound as parameters. They
// must therefore stay constants from the table below and not come from input.
struct SampledTable {
  const char* table;
  const char* keyColumn;
  const char* version;  // a column, or a constant in decimal
};

// The tables of schema version 7 that hold a sealed record.
constexpr SampledTable kSampledTables[] = {
    {"storage_roots", "id", "1"},
    {"assets", "id", "metadata_version"},
    {"jobs", "id", "plan_version"},
    {"workspaces", "id", "1"},
    {"media_index", "id", "metadata_version"},
    {"operations", "id", "plan_version"},
    {"playlists", "id", "metadata_version"},
    {"folder_manifests", "id", "metadata_version"},
    {"media_user_metadata", "id", "metadata_version"},
    {"user_tags", "id", "metadata_version"},
    {"smart_collections", "id", "metadata_version"},
    {"operation_tasks", "id", "metadata_version"},
    {"profile_settings", "id", "metadata_version"},
    {"media_tombstones", "id", "metadata_version"},
    {"media_thumbnails", "asset_id", "metadata_version"},
    {"compatibility_verdicts", "asset_id", "metadata_version"},
    {"media_lifecycle_operations", "id", "metadata_version"},
};

// Creates the backup file, private and new, before SQLite writes into it:
// never through a link, never over something that appeared meanwhile.
base::Status createBackupTarget(const std::string& path) {
  // O_EXCL makes the open fail when the name is already there, a symbolic link included. This
  // closes the gap between the look in unusedBackupPath and the creation here. The mode 0600 is in
  // place before any data is.
  auto f = base::File::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!f.ok()) return f.error();
  return f->Close();
}

// Syncs the file first and its directory second. Without the directory sync, the contents could be
// on disk while the new name is lost in a power failure.
base::Status flushFile(const std::string& path) {
  auto f = base::File::Open(path, O_RDWR);
  if (!f.ok()) return f.error();
  if (auto st = f->Sync(); !st.ok()) return st;
  if (auto st = f->Close(); !st.ok()) return st;
  return base::SyncDir(base::DirName(path));
}

}  // namespace

// For 100 MiB the margin is 10 MiB and the answer 110 MiB. For 10 MiB the tenth is 1 MiB, which is
// raised to 4, giving 14 MiB. An empty database still needs 4 MiB.
base::Result<std::uint64_t> backupSpaceNeeded(std::uint64_t size) {
  std::uint64_t margin = size / 10;
  if (margin < kMinMargin) margin = kMinMargin;
  std::uint64_t need = 0;
  if (__builtin_add_overflow(size, margin, &need)) return base::NewError("catalogue: schema-8 backup size overflow");
  return need;
}

// Tries 100 names, the bare one and the suffixes .1 to .99, and returns the first gap. A name that
// cannot be inspected ends the search with an error, since it may or may not be taken. The result
// is just a suggestion until createBackupTarget has claimed it.
base::Result<std::string> unusedBackupPath(const std::string& base) {
  for (int n = 0; n < 100; ++n) {
    std::string candidate = n == 0 ? base : base + "." + std::to_string(n);
    auto exists = base::Exists(candidate);
    if (!exists.ok()) return base::Errorf("catalogue: inspect pre-schema-8 backup target: %w", exists.error());
    if (!*exists) return candidate;
  }
  return base::NewError("catalogue: too many retained pre-schema-8 backups");
}

base::Result<std::string> fileSHA256(const std::string& path) {
  auto f = base::File::Open(path, O_RDONLY);
  if (!f.ok()) return f.error();
  crypto::Sha256Hasher h;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    base::IOResult r = f->Read(buf);
    // The bytes are hashed before the error is looked at, so data delivered together with the end
    // of the file is not lost.
    if (r.n > 0) h.Update(base::ByteView(buf.data(), r.n));
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return r.err;
    }
  }
  (void)f->Close();
  auto digest = h.Final();
  return base::HexEncode(digest);
}

// Checks run from the general to the particular: structure, schema version, then one record per
// table. An error names the first check that failed, so a damaged file is reported as damaged even
// if its version is wrong too.
base::Status verifySchema7Backup(const base::Context& ctx, const std::string& path, const secureblob::Key& key) {
  sql::Database::Options options;
  // A missing file has to be an error. If it were created, an empty database would be opened in
  // its place.
  options.create = false;
  auto opened = sql::Database::Open(path, options);
  if (!opened.ok()) return base::Errorf("catalogue: open pre-schema-8 backup: %w", opened.error());
  std::unique_ptr<sql::Database> db = std::move(*opened);
  // Declared after db, so it is destroyed first and closes the connection while the object still
  // exists, on every return path.
  struct Closer {
    sql::Database* db;
    ~Closer() { (void)db->Close(); }
  } closer{db.get()};

  {
    // SQLite answers with the single row "ok" or with rows describing problems. Reading the first
    // row is enough, because any text other than "ok" fails.
    auto row = db->QueryRow(ctx, "PRAGMA integrity_check");
    base::Result<std::string> text = row.ok() ? row->Text(0) : base::Result<std::string>(row.error());
    if (!text.ok()) return base::Errorf("catalogue: verify pre-schema-8 backup integrity: %w", text.error());
    if (*text != "ok") {
      return base::Errorf("catalogue: verify pre-schema-8 backup integrity: %w",
                          base::Errorf("integrity result %q", *text));
    }
  }
  {
    auto row = db->QueryRow(ctx, "PRAGMA user_version");
    base::Result<std::int64_t> v = row.ok() ? row->Int64(0) : base::Result<std::int64_t>(row.error());
    if (!v.ok()) return base::Errorf("catalogue: verify pre-schema-8 backup version: %w", v.error());
    if (*v != 7) {
      return base::Errorf("catalogue: verify pre-schema-8 backup version: %w", base::Errorf("schema is %d, want 7", *v));
    }
  }
  for (const SampledTable& t : kSampledTables) {
    // For assets this gives "SELECT id, metadata_version, protected FROM assets ORDER BY 1 LIMIT
    // 1", the row with the smallest key. Where the version is the constant 1, the second column is
    // simply that number.
    std::string query =
        base::Sprintf("SELECT %s, %s, protected FROM %s ORDER BY 1 LIMIT 1", t.keyColumn, t.version, t.table);
    auto row = db->QueryRow(ctx, query);
    if (!row.ok()) {
      // An empty table has nothing to sample and passes.
      if (base::Is(row.error(), sql::ErrNoRows)) continue;
      return base::Errorf("catalogue: sample pre-schema-8 table %s: %w", t.table, row.error());
    }
    auto rowKey = row->Text(0);
    if (!rowKey.ok()) return base::Errorf("catalogue: sample pre-schema-8 table %s: %w", t.table, rowKey.error());
    auto version = row->Uint16(1);
    if (!version.ok()) return base::Errorf("catalogue: sample pre-schema-8 table %s: %w", t.table, version.error());
    auto sealed = row->Blob(2);
    if (!sealed.ok()) return base::Errorf("catalogue: sample pre-schema-8 table %s: %w", t.table, sealed.error());
    // The associated data must be built from the same table name, key and version as when the
    // record was sealed. Opening it thus shows that the key is right and that the blob belongs to
    // this row.
    std::string aad = recordAAD(t.table, *rowKey, *version);
    auto plain = secureblob::Open(*sealed, base::AsBytes(aad), key);
    if (!plain.ok()) return base::Errorf("catalogue: authenticate pre-schema-8 table %s: %w", t.table, plain.error());
    // Checks the syntax alone, so an array passes as well as an object. The result is kept in a
    // variable so that plain is cleared before either return.
    bool wellFormed = nlohmann::json::accept(base::AsString(plain->view()));
    plain->Clear();
    if (!wellFormed) return base::Errorf("catalogue: invalid sealed JSON in pre-schema-8 table %s", t.table);
  }
  return base::Ok();
}

// Works on the open database, whose file is at path. The backup is placed in the same directory,
// under that name with ".pre-schema8" added. The order matters: a shortage of space is found
// before a file exists, and the cleanup starts once the file is known to be ours.
base::Result<MigrationBackupInfo> Catalogue::prepareSchema8Backup(const base::Context& ctx, const std::string& path) {
  auto pageCount = db->QueryRow(ctx, "PRAGMA page_count");
  base::Result<std::int64_t> count = pageCount.ok() ? pageCount->Int64(0) : base::Result<std::int64_t>(pageCount.error());
  if (!count.ok()) return base::Errorf("catalogue: schema-8 backup page count: %w", count.error());
  auto pageSize = db->QueryRow(ctx, "PRAGMA page_size");
  base::Result<std::int64_t> size = pageSize.ok() ? pageSize->Int64(0) : base::Result<std::int64_t>(pageSize.error());
  if (!size.ok()) return base::Errorf("catalogue: schema-8 backup page size: %w", size.error());

  std::uint64_t bytes = 0;
  if (*count < 0 || *size < 0 ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(*count), static_cast<std::uint64_t>(*size), &bytes)) {
    return base::NewError("catalogue: schema-8 backup size overflow");
  }
  auto need = backupSpaceNeeded(bytes);
  if (!need.ok()) return need.error();

  // Asks about the directory, as the backup file does not exist yet. Free space exactly equal to
  // the need is enough.
  auto free = freeSpace(base::DirName(path));
  if (!free.ok()) return base::Errorf("catalogue: schema-8 backup free-space check: %w", free.error());
  if (*free < *need) return base::NewError("catalogue: insufficient space for verified pre-schema-8 backup");

  auto target = unusedBackupPath(path + ".pre-schema8");
  if (!target.ok()) return target.error();
  if (auto st = createBackupTarget(*target); !st.ok()) {
    return base::Errorf("catalogue: create consistent pre-schema-8 backup: %w", st.error());
  }

  // From here on the file at the chosen name is ours: every failure removes it.
  bool keep = false;
  // Holds references, so it sees keep change later on. It is set up after createBackupTarget has
  // succeeded; any earlier, a name taken by someone else in the meantime could be deleted.
  struct Remover {
    const std::string& path;
    const bool& keep;
    ~Remover() {
      if (!keep) (void)base::RemoveIfExists(path);
    }
  } remover{*target, keep};

  // VACUUM INTO writes a consistent snapshot of the database and accepts an existing target as
  // long as it is empty, which the file just created is.
  if (auto r = db->Exec(ctx, "VACUUM INTO ?", {*target}); !r.ok()) {
    return base::Errorf("catalogue: create consistent pre-schema-8 backup: %w", r.error());
  }
  if (auto st = flushFile(*target); !st.ok()) return base::Errorf("catalogue: flush pre-schema-8 backup: %w", st.error());
  // Verification opens the copy through its own path, so it tests the file that will be kept and
  // not the live database.
  if (auto st = verifySchema7Backup(ctx, *target, key); !st.ok()) return st.error();

  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return base::PathErr("stat", *target, errno);
  auto digest = fileSHA256(*target);
  if (!digest.ok()) return digest.error();

  // Set after the last step that can fail. An error return added below this line would leave the
  // file behind.
  keep = true;
  return MigrationBackupInfo{*target, static_cast<std::int64_t>(st.st_size), *digest};
}

}  // namespace zelvane::catalogue
