/*
 * Tests the backup made when a version-7 catalogue is opened and migrated, mostly through
 * OpenWithOptions and partly by calling the helper functions directly. The fixture builds a
 * version-7 file with raw SQL, and replaces the free-space query and the statement hook so that
 * shortages and SQLite errors can be produced at will. Tests then look at three things: the error
 * text, whether a backup file exists and under which name, and the schema version left on disk. A
 * refused or failed opening must leave that version at 7.
 */
#include "catalogue/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "catalogue/test_util.h"

namespace zelvane::catalogue {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

class BackupTest : public testing::Test {
protected:
  std::string path() const { return dir.file("catalogue.sqlite3"); }
  // backup(0) is the plain name and backup(2) the one ending in ".2", matching the order in which
  // unusedBackupPath tries them.
  std::string backup(int n = 0) const {
    return path() + ".pre-schema8" + (n == 0 ? "" : "." + std::to_string(n));
  }

  // A catalogue at version 7 with a sealed row in some of its tables, the
  // rest empty.
  void buildV7(const secureblob::Key& assetKey) {
    auto raw = OpenRaw(path());
    BuildAtVersion(*raw, 7);
    auto sealed = [&](const secureblob::Key& k, const char* table, const std::string& id, std::uint16_t v,
                      std::string json) {
      auto s = sealRecord(k, table, id, v, json, nullptr);
      // An EXPECT and not an ASSERT, because the fatal form can be used only in functions that
      // return void and this lambda returns the blob.
      EXPECT_TRUE(s.ok());
      return *s;
    };
    const std::string root = std::string(32, 'a');
    const base::Bytes rootRecord = sealed(key, "storage_roots", root, 1, R"({"version":1,"path":"/m"})");
    ASSERT_TRUE(raw->Exec(ctx, "INSERT INTO storage_roots(id, protected, created_ms) VALUES(?, ?, 1)",
                          {root, rootRecord})
                    .ok());
    // Two assets: only the smaller id is sampled.
    for (const std::string& id : {std::string(32, '1'), std::string(32, '2')}) {
      const std::string name = id + ".bak";
      // The assets have a key parameter of their own, so a test can make them the one table that
      // does not open. The version 3 in the seal has to equal the metadata_version column written
      // below.
      const base::Bytes record = sealed(assetKey, "assets", id, 3, R"({"version":3})");
      ASSERT_TRUE(raw->Exec(ctx, "INSERT INTO assets VALUES(?, 1, 3, 'encrypted', ?, ?, ?, 1, 1)",
                            {id, root, name, record})
                      .ok());
    }
    // An array, to show that the verification asks for valid JSON and not for an object. The
    // seal's version 2 matches plan_version, the last column.
    const base::Bytes jobRecord = sealed(key, "jobs", "j", 2, "[1,2]");
    ASSERT_TRUE(raw->Exec(ctx, "INSERT INTO jobs VALUES('j', 1, 'planned', '', ?, 1, 1, 2)", {jobRecord}).ok());
    // This table is keyed by asset_id and not id, so it covers the other key column name in the
    // sampling list.
    const base::Bytes thumbnailRecord = sealed(key, "media_thumbnails", root, 1, "{}");
    ASSERT_TRUE(raw->Exec(ctx, "INSERT INTO media_thumbnails VALUES(?, 1, ?, 1, 1)", {root, thumbnailRecord}).ok());
  }

  // The default is 1 TiB, so tests that are not about space pass that check. free is captured by
  // value because the hook stays in options after this function has returned.
  base::Result<std::unique_ptr<Catalogue>> open(std::uint64_t free = 1ull << 40) {
    options.freeSpace = [this, free](const std::string& p) -> base::Result<std::uint64_t> {
      askedFor = p;
      return free;
    };
    return OpenWithOptions(path(), key, options);
  }

  // Page count times page size, the same figure the backup code starts from.
  std::uint64_t databaseBytes() {
    auto raw = OpenRaw(path());
    return static_cast<std::uint64_t>(CountRows(*raw, "PRAGMA page_count") * CountRows(*raw, "PRAGMA page_size"));
  }

  // Opens the file afresh, so it reports what was really committed and not what a catalogue object
  // believes.
  int versionOnDisk() {
    auto raw = OpenRaw(path());
    return UserVersion(*raw);
  }

  TempDir dir;
  secureblob::Key key = TestKey();
  OpenOptions options;
  std::string askedFor;
  base::Context ctx;
};

TEST_F(BackupTest, AVersion7CatalogueIsCopiedAndVerifiedBeforeItMigrates) {
  buildV7(key);
  auto c = open();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->OpenedFromSchemaVersion(), 7);
  // The free-space query must be asked about the directory, not the database file.
  EXPECT_EQ(askedFor, dir.path());
  MigrationBackupInfo info = (*c)->MigrationBackup();
  EXPECT_EQ(info.Path, backup());
  struct stat st {};
  ASSERT_EQ(::stat(info.Path.c_str(), &st), 0);
  EXPECT_EQ(info.Size, st.st_size);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(info.SHA256, *fileSHA256(info.Path));
  EXPECT_EQ(info.SHA256.size(), 64u);
  // The live catalogue has gone on to version 13, while the copy checked next must still be at 7.
  EXPECT_EQ(UserVersion(CatalogueTestAccess::db(**c)), 13);
  // The copy is the catalogue as it was: version 7, rows in place.
  auto copy = OpenRaw(info.Path);
  EXPECT_EQ(UserVersion(*copy), 7);
  EXPECT_EQ(CountRows(*copy, "SELECT count(*) FROM assets"), 2);
  EXPECT_TRUE(verifySchema7Backup(ctx, info.Path, key).ok());
}

// Without rows there is no record to open, so the sampling loop skips the tables one after the
// other and the backup is still accepted.
TEST_F(BackupTest, EmptyTablesPassOnIntegrityAndVersionAlone) {
  {
    auto raw = OpenRaw(path());
    BuildAtVersion(*raw, 7);
  }
  auto c = open();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->MigrationBackup().Path, backup());
}

TEST_F(BackupTest, SpaceRule) {
  EXPECT_EQ(*backupSpaceNeeded(10 * kMiB), 14 * kMiB);  // 10 MiB needs its 4 MiB margin: 11 MiB free is short
  EXPECT_EQ(*backupSpaceNeeded(100 * kMiB), 110 * kMiB);
  EXPECT_EQ(*backupSpaceNeeded(0), 4 * kMiB);
  // The largest 64-bit value plus a tenth of itself does not fit, so the addition must report it
  // instead of wrapping to a small number.
  EXPECT_EQ(backupSpaceNeeded(~0ull).error().Text(), "catalogue: schema-8 backup size overflow");

  buildV7(key);
  // Tests the exact edge: need - 1 is refused and need is accepted. The figure stays right for the
  // later attempts because the failed ones leave the database as it was.
  std::uint64_t need = *backupSpaceNeeded(databaseBytes());
  auto refused = open(need - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "catalogue: insufficient space for verified pre-schema-8 backup");
  // The space check comes before the file is created, so not even an empty backup may be found.
  EXPECT_FALSE(std::filesystem::exists(backup()));
  EXPECT_EQ(versionOnDisk(), 7);

  options.freeSpace = [](const std::string&) -> base::Result<std::uint64_t> {
    return base::PathErr("statvfs", "/x", EIO);
  };
  auto failed = OpenWithOptions(path(), key, options);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(StartsWith(failed.error(), "catalogue: schema-8 backup free-space check: ")) << failed.error().Text();
  EXPECT_EQ(versionOnDisk(), 7);

  auto taken = open(need);
  ASSERT_TRUE(taken.ok()) << taken.error().Text();
  EXPECT_EQ((*taken)->MigrationBackup().Path, backup());
}

TEST_F(BackupTest, NameChoice) {
  buildV7(key);
  { std::FILE* f = std::fopen(backup(0).c_str(), "w"); std::fclose(f); }
  std::filesystem::create_directory(backup(1));  // a folder counts as taken
  auto c = open();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->MigrationBackup().Path, backup(2));

  std::string base = dir.file("full");
  for (int n = 0; n < 100; ++n) {
    std::string name = base + (n == 0 ? "" : "." + std::to_string(n));
    if (n % 2) {
      std::filesystem::create_symlink("/nonexistent", name);  // a dangling link is taken too
    } else {
      std::FILE* f = std::fopen(name.c_str(), "w");
      std::fclose(f);
    }
  }
  EXPECT_EQ(unusedBackupPath(base).error().Text(), "catalogue: too many retained pre-schema-8 backups");
  // A gap in the middle is found again, so the search takes the first free name and not the one
  // after the highest number.
  std::filesystem::remove(base + ".57");
  EXPECT_EQ(*unusedBackupPath(base), base + ".57");

  // Only a name that does not exist is free; any other answer is an error.
  auto notDir = unusedBackupPath(backup(0) + "/x");
  ASSERT_FALSE(notDir.ok());
  EXPECT_TRUE(StartsWith(notDir.error(), "catalogue: inspect pre-schema-8 backup target: "));
  EXPECT_EQ(base::ErrnoOf(notDir.error()), ENOTDIR);
  // 300 characters are more than the usual limit of 255 for one file name.
  auto tooLong = unusedBackupPath(dir.file(std::string(300, 'n')));
  EXPECT_EQ(base::ErrnoOf(tooLong.error()), ENAMETOOLONG);
}

TEST_F(BackupTest, ACopyThatDoesNotAuthenticateIsRemovedAndNothingMigrates) {
  buildV7(TestKey(0x07));  // assets sealed under another key
  auto c = open();
  ASSERT_FALSE(c.ok());
  // storage_roots is sampled before assets and was sealed with the right key, so the error has to
  // name assets.
  EXPECT_TRUE(StartsWith(c.error(), "catalogue: authenticate pre-schema-8 table assets: ")) << c.error().Text();
  EXPECT_TRUE(base::Is(c.error(), secureblob::ErrAuthenticationFailed));
  // The copy had been written in full by then, so its absence shows that a failed verification
  // also cleans up.
  EXPECT_FALSE(std::filesystem::exists(backup()));
  EXPECT_EQ(versionOnDisk(), 7);
}

TEST_F(BackupTest, VerificationErrors) {
  buildV7(key);
  std::string copy = dir.file("copy.sqlite3");
  {
    auto raw = OpenRaw(path());
    ASSERT_TRUE(raw->Exec(ctx, "VACUUM INTO ?", {copy}).ok());
  }
  // Opens and closes the copy for one statement, so the edit is finished before
  // verifySchema7Backup opens the same file.
  auto edit = [&](const std::string& sql) {
    auto raw = OpenRaw(copy);
    ASSERT_TRUE(raw->Exec(ctx, sql).ok()) << sql;
  };
  edit("UPDATE media_thumbnails SET protected = x'00'");
  EXPECT_TRUE(StartsWith(verifySchema7Backup(ctx, copy, key).error(),
                         "catalogue: authenticate pre-schema-8 table media_thumbnails: "));
  // Takes the broken row away again; the check further down that expects success depends on it.
  edit("DELETE FROM media_thumbnails");
  // A record that opens but is not JSON.
  std::string notJSON = "not json";
  // Sealed with version 1, the constant the sampling list has for workspaces. The record therefore
  // opens, and the JSON check is what fails.
  auto sealed = sealRecord(key, "workspaces", "w", 1, notJSON, nullptr);
  {
    auto raw = OpenRaw(copy);
    ASSERT_TRUE(raw->Exec(ctx, "INSERT INTO workspaces VALUES('w', 1, 'releasing', ?, 1, 1)", {*sealed}).ok());
  }
  EXPECT_EQ(verifySchema7Backup(ctx, copy, key).error().Text(),
            "catalogue: invalid sealed JSON in pre-schema-8 table workspaces");
  edit("DELETE FROM workspaces");
  // 70000 does not fit 16 bits, so reading the version fails before the record is opened, hence
  // "sample" and not "authenticate" in the error.
  edit("UPDATE jobs SET plan_version = 70000");
  EXPECT_TRUE(StartsWith(verifySchema7Backup(ctx, copy, key).error(), "catalogue: sample pre-schema-8 table jobs: "));
  // Back to 2, the version the record was sealed with. Another number that fits would fail to
  // authenticate.
  edit("UPDATE jobs SET plan_version = 2");
  EXPECT_TRUE(verifySchema7Backup(ctx, copy, key).ok());
  edit("PRAGMA user_version = 8");
  EXPECT_EQ(verifySchema7Backup(ctx, copy, key).error().Text(),
            "catalogue: verify pre-schema-8 backup version: schema is 8, want 7");
  EXPECT_TRUE(StartsWith(verifySchema7Backup(ctx, dir.file("missing"), key).error(),
                         "catalogue: open pre-schema-8 backup: "));
  // A damaged copy.
  {
    std::FILE* f = std::fopen(copy.c_str(), "r+b");
    // Finds the size by seeking to the end, then overwrites everything from byte 4096 on. The
    // first 4096 bytes keep the file header, so the file still opens and the integrity check gets
    // its turn.
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    // Every page after the first: b-tree pages no longer parse.
    std::vector<char> junk(static_cast<std::size_t>(size - 4096), '\x5a');
    std::fseek(f, 4096, SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  // user_version is still 8 from the edit above, but integrity is checked first and so its error
  // is the one returned.
  auto damaged = verifySchema7Backup(ctx, copy, key);
  EXPECT_TRUE(StartsWith(damaged.error(), "catalogue: verify pre-schema-8 backup integrity: ")) << damaged.error().Text();
}

TEST_F(BackupTest, AFailedCopyLeavesNoFile) {
  buildV7(key);
  options.faultHook = [](std::string_view sql) -> base::Error {
    if (sql.starts_with("VACUUM INTO")) return sql::MakeSqliteError("database or disk is full", SQLITE_FULL);
    // An empty error lets the statement run as normal.
    return {};
  };
  auto c = open();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "catalogue: create consistent pre-schema-8 backup: database or disk is full");
  // The empty target was created before VACUUM INTO was reached, so this checks that it was
  // removed again.
  EXPECT_FALSE(std::filesystem::exists(backup()));
}

// A failed migration step that rolled back cleanly leaves the file as it
// was: the backup of that opening is dropped, so failed attempts do not
// pile up copies. A failure that may mean damage keeps it.
TEST_F(BackupTest, TheBackupOfAFailedMigrationIsDroppedOnlyAfterACleanRollback) {
  buildV7(key);
  {
    auto raw = OpenRaw(path());
    // A vault_keys table with nothing but an id column gets in the way of the version-8 step,
    // which fails without a fault being injected.
    ASSERT_TRUE(raw->Exec(ctx, "CREATE TABLE vault_keys (id TEXT PRIMARY KEY) STRICT").ok());
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto c = open();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(StartsWith(c.error(), "catalogue: schema v8 migration: ")) << c.error().Text();
    // The name must be free again after each attempt. If copies were kept, the three attempts
    // would leave three files.
    EXPECT_FALSE(std::filesystem::exists(backup()));
    EXPECT_EQ(versionOnDisk(), 7);
  }
  {
    auto raw = OpenRaw(path());
    ASSERT_TRUE(raw->Exec(ctx, "DROP TABLE vault_keys").ok());
  }

  // One case for each kind of failure that keeps its backup: an I/O error, corruption, a file that
  // is no database, and a commit that fails. They strike at different points, from the first step
  // to the end.
  struct Case {
    const char* statement;  // the first statement the fault matches
    int code;
    const char* prefix;
  } kept[] = {
      {"CREATE TABLE IF NOT EXISTS vault_keys", SQLITE_IOERR, "catalogue: schema v8 migration: "},
      {"CREATE TABLE IF NOT EXISTS saved_moment_media", SQLITE_CORRUPT, "catalogue: schema v9 migration: "},
      {"PRAGMA user_version = 13", SQLITE_NOTADB, "catalogue: schema v13 migration: "},
      {"COMMIT", SQLITE_BUSY, "catalogue: commit migration: "},
  };
  // Counts the backups kept so far. As each failure leaves its file behind, the next opening has
  // to take the next name.
  int n = 0;
  for (const auto& k : kept) {
    options.faultHook = [&k](std::string_view sql) -> base::Error {
      if (sql.starts_with(k.statement)) return sql::MakeSqliteError("injected", k.code);
      return {};
    };
    auto c = open();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(StartsWith(c.error(), k.prefix)) << c.error().Text();
    EXPECT_TRUE(std::filesystem::exists(backup(n))) << k.statement;
    // Even a failure in the version-13 step or at the commit leaves version 7 on disk, so the
    // earlier steps had not been committed on their own.
    EXPECT_EQ(versionOnDisk(), 7);
    ++n;
  }
  // Without faults the same file migrates. Four backups are already there, so this one is
  // backup(4).
  options.faultHook = nullptr;
  auto c = open();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->MigrationBackup().Path, backup(n));
}

}  // namespace
}  // namespace zelvane::catalogue
