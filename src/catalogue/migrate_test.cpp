/*
 * Tests how Open creates, migrates or refuses a catalogue, using real SQLite files in a temporary
 * folder. Most cases prepare a file through a raw connection, let that connection go, call Open,
 * and then compare the version, the tables or the schema text with what is expected. Loops use one
 * path over and over, so they remove the file before preparing the next case. The last test checks
 * the constraints of the finished schema by trying rows that must be accepted or refused.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "catalogue/test_util.h"

namespace zelvane::catalogue {
namespace {

// Kept in name order, because it is compared as a whole with what tables() reads under ORDER BY
// name. A new table has to be put in its sorted place, and the count of 28 in the fresh-catalogue
// test changes with it.
const std::vector<std::string> kTables = {
    "asset_vault_keys", "assets", "compatibility_verdicts", "family_media_user_metadata", "family_visibility",
    "folder_manifests", "jobs", "maintenance_state", "media_index", "media_lifecycle_operations", "media_markers",
    "media_skip_ranges", "media_thumbnails", "media_tombstones", "media_user_metadata", "operation_tasks",
    "operations", "playlists", "profile_settings", "saved_moment_media", "saved_playback_sessions",
    "smart_collections", "storage_roots", "user_tags", "vault_devices", "vault_keys", "vault_transactions",
    "workspaces"};

// Does not filter out SQLite's own tables: a column with AUTOINCREMENT would add sqlite_sequence
// to the result and break the comparison with kTables.
std::vector<std::string> tables(sql::Database& db) {
  auto rows = db.Query(base::Context(), "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  std::vector<std::string> out;
  while (*rows->Next()) out.push_back(*rows->Text(0));
  return out;
}

// The whole schema as SQLite keeps it, to show that a failed attempt left
// nothing behind.
std::string schemaText(sql::Database& db) {
  // The inner ORDER BY makes two texts comparable, and entries whose sql is NULL, such as
  // automatic indexes, are skipped by group_concat.
  auto row = db.QueryRow(base::Context(), "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_schema ORDER BY name)");
  // group_concat over no rows gives NULL, so an empty schema reads as empty text.
  if (!row.ok() || row->at(0).type == sql::Type::Null) return "";
  return *row->Text(0);
}

// GoogleTest builds a new fixture for each test, so files are shared between the steps of one test
// but not between tests.
class MigrateTest : public testing::Test {
protected:
  std::string path() const { return dir.file("catalogue.sqlite3"); }
  // Leaves a closed file at the given version for Open to find. A failed ASSERT ends this method,
  // not the test that called it.
  void buildAt(int version) {
    auto db = OpenRaw(path());
    BuildAtVersion(*db, version);
    ASSERT_TRUE(db->Close().ok());
  }
  TempDir dir;
  secureblob::Key key = TestKey();
  base::Context ctx;
};

TEST_F(MigrateTest, AFreshCatalogueIsAtVersion13WithEveryTable) {
  auto c = Open(path(), key);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // A new SQLite file has user_version 0, so 0 stands for a catalogue that did not exist before.
  EXPECT_EQ((*c)->OpenedFromSchemaVersion(), 0);
  EXPECT_EQ((*c)->MigrationBackup(), MigrationBackupInfo{});
  auto& db = CatalogueTestAccess::db(**c);
  EXPECT_EQ(UserVersion(db), 13);
  EXPECT_EQ(tables(db), kTables);
  EXPECT_EQ(kTables.size(), 28u);
  // Every table is STRICT.
  EXPECT_EQ(CountRows(db, "SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                          "AND name NOT LIKE 'sqlite_%' AND strict = 1"),
            28);
  // The connection settings hold.
  EXPECT_EQ(CountRows(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(CountRows(db, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(CountRows(db, "PRAGMA busy_timeout"), 10000);
  auto mode = db.QueryRow(ctx, "PRAGMA journal_mode");
  EXPECT_EQ(*mode->Text(0), "wal");
  // Looked at while the connection is still open, since SQLite normally deletes the -wal file when
  // the last connection closes.
  struct stat wal {};
  ASSERT_EQ(::stat((path() + "-wal").c_str(), &wal), 0);
  EXPECT_EQ(wal.st_mode & 0777, 0600u);
  ASSERT_TRUE((*c)->Close().ok());
  // Closing a second time must succeed as well.
  EXPECT_TRUE((*c)->Close().ok());

  // The file was made private before SQLite opened it; its companions follow.
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Opened again at 13: no migration.
  auto again = Open(path(), key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->OpenedFromSchemaVersion(), 13);
}

TEST_F(MigrateTest, EveryEarlierVersionMigratesTo13) {
  // Version 0 is covered by the fresh catalogue above, and 13 by opening that one again.
  for (int v = 1; v <= 12; ++v) {
    std::filesystem::remove(path());
    buildAt(v);
    // A row that must survive (not at 7, whose backup check opens rows).
    const bool withRow = v >= 3 && v != 7;
    if (withRow) {
      auto raw = OpenRaw(path());
      ASSERT_TRUE(raw->Exec(ctx, "INSERT INTO storage_roots(id, protected, created_ms) VALUES('r', x'00', 1)").ok());
    }
    auto c = Open(path(), key);
    ASSERT_TRUE(c.ok()) << v << ": " << c.error().Text();
    EXPECT_EQ((*c)->OpenedFromSchemaVersion(), v);
    auto& db = CatalogueTestAccess::db(**c);
    EXPECT_EQ(UserVersion(db), 13) << v;
    EXPECT_EQ(tables(db), kTables) << v;
    if (withRow) {
      EXPECT_EQ(CountRows(db, "SELECT count(*) FROM storage_roots WHERE id = 'r'"), 1);
    }
    // A backup is expected from version 7 and no other: at 7 both sides are false, at any other
    // version both are true.
    EXPECT_EQ((*c)->MigrationBackup().Path.empty(), v != 7) << v;
  }
}

TEST_F(MigrateTest, StepThreeGivesExistingRowsTheirDefaults) {
  buildAt(2);
  {
    auto raw = OpenRaw(path());
    // These inserts name no columns, so they fit the tables as they stand at version 2: three
    // columns in storage_roots and seven in jobs, before active and plan_version are added.
    ASSERT_TRUE(raw->Exec(ctx, "INSERT INTO storage_roots VALUES('r', x'00', 1)").ok());
    ASSERT_TRUE(raw->Exec(ctx, "INSERT INTO jobs VALUES('j', 1, 'planned', '', x'00', 1, 1)").ok());
  }
  auto c = Open(path(), key);
  ASSERT_TRUE(c.ok());
  auto& db = CatalogueTestAccess::db(**c);
  EXPECT_EQ(CountRows(db, "SELECT active FROM storage_roots WHERE id = 'r'"), 1);
  EXPECT_EQ(CountRows(db, "SELECT plan_version FROM jobs WHERE id = 'j'"), 1);
}

TEST_F(MigrateTest, APlainStepMeetingAnExistingTableFailsAndLeavesTheVersion) {
  // Each case builds a file at version, plants an object whose name a later step wants, and
  // expects the error to name failingStep. With {0, workspaces, 2}, step 1 succeeds and step 2
  // fails, yet the file must still read version 0, so step 1 has to be undone too. The last case
  // takes the name of an index instead of a table.
  struct Case {
    int version;
    const char* conflicting;
    int failingStep;
  } cases[] = {
      {0, "CREATE TABLE jobs (x INTEGER)", 1},
      {0, "CREATE TABLE workspaces (x INTEGER)", 2},
      {1, "CREATE TABLE media_index (x INTEGER)", 3},
      {2, "CREATE TABLE operations (x INTEGER)", 3},
      {3, "CREATE TABLE playlists (x INTEGER)", 4},
      {4, "CREATE INDEX folder_manifests_state_idx ON storage_roots(created_ms)", 5},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path());
    buildAt(c.version);
    std::string before;
    {
      auto raw = OpenRaw(path());
      ASSERT_TRUE(raw->Exec(ctx, c.conflicting).ok()) << c.conflicting;
      // Taken after the conflicting object is planted, so that object is part of what must still
      // be there afterwards.
      before = schemaText(*raw);
    }
    auto opened = Open(path(), key);
    ASSERT_FALSE(opened.ok()) << c.conflicting;
    EXPECT_TRUE(StartsWith(opened.error(), base::Sprintf("catalogue: schema v%d migration: ", c.failingStep)))
        << opened.error().Text();
    // The SQLite code must still be found after the error has been wrapped in the migration text.
    EXPECT_NE(sql::SqliteCodeOf(opened.error()), 0);
    auto raw = OpenRaw(path());
    EXPECT_EQ(UserVersion(*raw), c.version);
    EXPECT_EQ(schemaText(*raw), before) << c.conflicting;
  }
  // From step 6 on, what already exists is taken as it is.
  std::filesystem::remove(path());
  buildAt(5);
  {
    auto raw = OpenRaw(path());
    ASSERT_TRUE(raw->Exec(ctx, "CREATE TABLE user_tags (id TEXT PRIMARY KEY, metadata_version INTEGER NOT NULL, "
                               "protected BLOB NOT NULL, created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL)")
                    .ok());
  }
  auto c = Open(path(), key);
  ASSERT_TRUE(c.ok()) << c.error().Text();
}

TEST_F(MigrateTest, NewerAndNegativeVersionsAreRefusedUnchanged) {
  // The two are refused at different points: 14 is above 13 and is turned away before a
  // transaction begins, while -1 passes that check, matches no step and comes out of the loop
  // still short of 13.
  for (int v : {14, -1}) {
    std::filesystem::remove(path());
    {
      auto raw = OpenRaw(path());
      ASSERT_TRUE(raw->Exec(ctx, base::Sprintf("PRAGMA user_version = %d", v)).ok());
    }
    auto c = Open(path(), key);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), v == 14 ? "catalogue: schema 14 is newer than supported 13"
                                        : "catalogue: incomplete migration to schema 13");
    auto raw = OpenRaw(path());
    EXPECT_EQ(UserVersion(*raw), v);
    EXPECT_TRUE(tables(*raw).empty());
    EXPECT_FALSE(std::filesystem::exists(path() + ".pre-schema8"));
  }
}

TEST_F(MigrateTest, AFailedStepAfterEarlierStepsLeavesNothingOfThem) {
  // Starting at 3 lets the steps before 8 succeed first, so an unchanged version and schema show
  // that their work was undone along with the failed step's.
  buildAt(3);
  std::string before;
  {
    auto raw = OpenRaw(path());
    // Step 8 then fails: its index needs the column "role".
    ASSERT_TRUE(raw->Exec(ctx, "CREATE TABLE vault_keys (id TEXT PRIMARY KEY) STRICT").ok());
    before = schemaText(*raw);
  }
  // The second attempt shows that the first left nothing behind that would change the result: the
  // same step fails from the same starting point.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = Open(path(), key);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(StartsWith(c.error(), "catalogue: schema v8 migration: ")) << c.error().Text();
    auto raw = OpenRaw(path());
    EXPECT_EQ(UserVersion(*raw), 3);
    EXPECT_EQ(schemaText(*raw), before);
  }
}

TEST_F(MigrateTest, OpenErrors) {
  EXPECT_EQ(Open("", key).error(), ErrInvalidRecord);
  // A file standing where a folder is expected.
  std::string file = dir.file("plain");
  { auto raw = OpenRaw(file); }
  auto notDir = Open(file + "/catalogue.sqlite3", key);
  ASSERT_FALSE(notDir.ok());
  EXPECT_TRUE(StartsWith(notDir.error(), "catalogue: open: ")) << notDir.error().Text();
  EXPECT_EQ(base::ErrnoOf(notDir.error()), ENOTDIR);
  // A name of 300 bytes is over the 255 that common file systems allow for one path component.
  auto tooLong = Open(dir.file(std::string(300, 'n')), key);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_TRUE(StartsWith(tooLong.error(), "catalogue: open: "));
  EXPECT_EQ(base::ErrnoOf(tooLong.error()), ENAMETOOLONG);
  // Not a database at all.
  {
    std::FILE* f = std::fopen(path().c_str(), "w");
    std::fputs("this is not an SQLite database, only some text that is long enough to fill a header.....", f);
    std::fclose(f);
  }
  // SQLite does not read the header when it opens a file but at the first statement that needs it,
  // so the error carries the configure prefix and not the open one.
  auto garbage = Open(path(), key);
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(StartsWith(garbage.error(), "catalogue: configure database: ")) << garbage.error().Text();
}

TEST_F(MigrateTest, AJournalModeOtherThanWALIsRefused) {
  // The dot-file VFS has no shared memory, so SQLite keeps its rollback
  // journal and answers "delete" without an error.
  OpenOptions options;
  options.vfs = "unix-dotfile";
  auto c = OpenWithOptions(path(), key, options);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "catalogue: configure database: journal mode is \"delete\", want \"wal\"");
}

TEST_F(MigrateTest, SchemaConstraints) {
  auto c = Open(path(), key);
  ASSERT_TRUE(c.ok());
  auto& db = CatalogueTestAccess::db(**c);
  // Tells whether a statement was accepted, not which constraint refused it, so a new case for a
  // refusal should break a single rule.
  auto exec = [&](const std::string& s) { return db.Exec(ctx, s).ok(); };
  // One main vault key at most; any number of the other roles.
  EXPECT_TRUE(exec("INSERT INTO vault_keys VALUES('a', 1, 'vault', x'00', 1, 1)"));
  // The id differs from the first row's, so the refusal comes from the repeated 'vault' role and
  // not from the key.
  EXPECT_FALSE(exec("INSERT INTO vault_keys VALUES('b', 1, 'vault', x'00', 1, 1)"));
  EXPECT_TRUE(exec("INSERT INTO vault_keys VALUES('c', 1, 'legacy', x'00', 1, 1)"));
  EXPECT_TRUE(exec("INSERT INTO vault_keys VALUES('d', 1, 'legacy', x'00', 1, 1)"));
  EXPECT_FALSE(exec("INSERT INTO vault_keys VALUES('e', 1, 'other', x'00', 1, 1)"));
  EXPECT_FALSE(exec("INSERT INTO vault_devices VALUES('e', 1, 'lost', x'00', 1, 1)"));
  // References to storage roots hold; one folder manifest per root.
  EXPECT_FALSE(exec("INSERT INTO assets VALUES('a', 1, 1, 'pending', 'nope', 'x.bak', x'00', 1, 1)"));
  EXPECT_FALSE(exec("INSERT INTO media_index VALUES('m', 'nope', 1, x'01', x'00', 1, 1)"));
  EXPECT_TRUE(exec("INSERT INTO storage_roots(id, protected, created_ms) VALUES('r', x'00', 1)"));
  EXPECT_FALSE(exec("INSERT INTO storage_roots(id, protected, created_ms, active) VALUES('s', x'00', 1, 2)"));
  EXPECT_TRUE(exec("INSERT INTO folder_manifests VALUES('f1', 'r', 1, 'protected', x'00', 1, 1)"));
  // Another id with the same root, so the root is what clashes.
  EXPECT_FALSE(exec("INSERT INTO folder_manifests VALUES('f2', 'r', 1, 'protected', x'00', 1, 1)"));
  // STRICT: no text in an INTEGER column, no number in a BLOB column.
  EXPECT_FALSE(exec("INSERT INTO playlists VALUES('p', 'one', x'00', 1, 1)"));
  EXPECT_FALSE(exec("INSERT INTO playlists VALUES('p', 1, 5, 1, 1)"));
  // Saved moments go with their media row.
  EXPECT_TRUE(exec("INSERT INTO saved_moment_media VALUES('m', 1)"));
  // The rows below refer to media 'm', so its saved_moment_media row had to be inserted first.
  EXPECT_TRUE(exec("INSERT INTO media_markers VALUES('k', 'm', 1, x'00', 1, 1)"));
  EXPECT_TRUE(exec("INSERT INTO saved_playback_sessions VALUES('s', 'm', 1, x'00', 1, 1)"));
  EXPECT_TRUE(exec("INSERT INTO media_skip_ranges VALUES('k', 'm', 1, x'00', 1, 1)"));
  // One DELETE has to empty three tables, which depends on foreign_keys being on for this
  // connection. The counts below are added up, and a sum of 0 means that none of the three kept a
  // row.
  EXPECT_TRUE(exec("DELETE FROM saved_moment_media WHERE media_id = 'm'"));
  EXPECT_EQ(CountRows(db, "SELECT (SELECT count(*) FROM media_markers) + (SELECT count(*) FROM "
                          "saved_playback_sessions) + (SELECT count(*) FROM media_skip_ranges)"),
            0);
}

}  // namespace
}  // namespace zelvane::catalogue
