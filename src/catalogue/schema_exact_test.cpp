// The catalogue's schema checked fact by fact against a hand-written copy
// of the intended layout. The other tests build older files from the same
// migration steps that the code runs, so a wrong column, default,
// constraint or index would agree with itself there; here every expected
// fact is written out independently of the migration code.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/test_util.h"

namespace zelvane::catalogue {
namespace {

// ---------------------------------------------------------------------------
// The expected schema.

struct ColumnFact {
  const char* name;
  const char* type;
  // Compared with the notnull flag that SQLite reports, so a column that loses its NOT NULL shows
  // up as a difference.
  bool notNull;
  // Marks a key made of this one column. A later member of a composite key is described as
  // "PRIMARY KEY#2" on the actual side and so cannot match.
  bool primaryKey;
  const char* defaultValue;  // as written in the CREATE text, or nullptr
  int step;                  // the migration step that creates the column
};

// A reference from one column to one column. ON UPDATE and MATCH have no field here, because
// Describe writes the same fixed text for them in all cases.
struct ForeignKeyFact {
  const char* from;
  const char* table;
  const char* to;
  // The action in SQLite's own words: "NO ACTION" is what it reports when the CREATE text has no
  // ON DELETE clause.
  const char* onDelete;
};

// One table as it stands after the last step, including columns that a later step added.
struct TableFact {
  const char* name;
  // The step that creates the table; its columns may carry a higher number, as "active" does in
  // storage_roots with 3 against 1.
  int step;
  // In declared order, which the tests compare too. Columns added by ALTER TABLE come last, where
  // SQLite appends them.
  std::vector<ColumnFact> columns;
  std::vector<ForeignKeyFact> foreignKeys;
  std::vector<const char*> checks;       // every CHECK clause, as written
  std::vector<const char*> uniqueColumns;  // single-column UNIQUE constraints
};

// An index made by a CREATE INDEX statement. The ones SQLite makes itself for keys and UNIQUE
// columns are derived from TableFact instead.
struct IndexFact {
  const char* name;
  const char* table;
  // Plain names stand for ascending order and the BINARY collation; anything else would appear as
  // a suffix on the actual side.
  std::vector<const char*> columns;
  bool unique;
  const char* where;  // the partial index's condition, or nullptr
  int step;
};

// A STRICT table's primary key refuses NULL, and SQLite reports it so.
ColumnFact Key(const char* name, int step) { return {name, "TEXT", true, true, nullptr, step}; }
ColumnFact Text(const char* name, int step) { return {name, "TEXT", true, false, nullptr, step}; }
ColumnFact Int(const char* name, int step) { return {name, "INTEGER", true, false, nullptr, step}; }
ColumnFact Blob(const char* name, int step) { return {name, "BLOB", true, false, nullptr, step}; }
// The default is given as text because SQLite reports it as the text of its expression: "1" here,
// not the number 1.
ColumnFact IntDefault(const char* name, const char* dflt, int step) { return {name, "INTEGER", true, false, dflt, step}; }

// The common sealed-row table: key, metadata version, sealed record, times.
TableFact ShapeA(const char* table, int step, const char* key = "id") {
  // The three empty lists say that such a table has no foreign keys, no CHECK clauses and no
  // UNIQUE columns, so one that gains any of these must be written out in full.
  return {table,
          step,
          {Key(key, step), Int("metadata_version", step), Blob("protected", step), Int("created_ms", step),
           Int("updated_ms", step)},
          {},
          {},
          {}};
}

// The three saved-moment child tables.
TableFact MomentChild(const char* table, int step) {
  // All of them point at saved_moment_media with CASCADE; the step is a parameter because
  // media_skip_ranges arrives in step 10 and the other two in step 9.
  return {table,
          step,
          {Key("id", step), Text("media_id", step), Int("metadata_version", step), Blob("protected", step),
           Int("created_ms", step), Int("updated_ms", step)},
          {{"media_id", "saved_moment_media", "media_id", "CASCADE"}},
          {},
          {}};
}

// The order of the tables carries no meaning, since the tests collect the names into sets or look
// each table up by name. The order of the columns within a table does count.
const std::vector<TableFact>& ExpectedTables() {
  static const std::vector<TableFact> tables = {
      {"storage_roots",
       1,
       {Key("id", 1), Blob("protected", 1), Int("created_ms", 1), IntDefault("active", "1", 3)},
       {},
       {"CHECK(active IN (0, 1))"},
       {}},
      {"assets",
       1,
       {Key("id", 1), Int("format_version", 1), Int("metadata_version", 1), Text("state", 1),
        Text("storage_root_id", 1), Text("opaque_basename", 1), Blob("protected", 1), Int("created_ms", 1),
        Int("updated_ms", 1)},
       {{"storage_root_id", "storage_roots", "id", "NO ACTION"}},
       {},
       {}},
      {"jobs",
       1,
       {Key("id", 1), Int("sequence", 1), Text("stage", 1), Text("error_code", 1), Blob("protected", 1),
        Int("created_ms", 1), Int("updated_ms", 1), IntDefault("plan_version", "1", 3)},
       {},
       {},
       {}},
      {"workspaces",
       2,
       {Key("id", 2), Int("sequence", 2), Text("state", 2), Blob("protected", 2), Int("created_ms", 2),
        Int("updated_ms", 2)},
       {},
       {},
       {}},
      {"media_index",
       3,
       {Key("id", 3), Text("storage_root_id", 3), Int("metadata_version", 3), Blob("path_token", 3),
        Blob("protected", 3), Int("created_ms", 3), Int("updated_ms", 3)},
       {{"storage_root_id", "storage_roots", "id", "NO ACTION"}},
       {},
       {"path_token"}},
      {"operations",
       3,
       {Key("id", 3), Int("sequence", 3), Text("mode", 3), Text("kind", 3), Text("stage", 3), Text("error_code", 3),
        Int("plan_version", 3), Blob("protected", 3), Int("created_ms", 3), Int("updated_ms", 3)},
       {},
       {},
       {}},
      ShapeA("playlists", 4),
      {"folder_manifests",
       5,
       {Key("id", 5), Text("storage_root_id", 5), Int("metadata_version", 5), Text("state", 5), Blob("protected", 5),
        Int("created_ms", 5), Int("updated_ms", 5)},
       {{"storage_root_id", "storage_roots", "id", "NO ACTION"}},
       {},
       {"storage_root_id"}},
      ShapeA("media_user_metadata", 6),
      ShapeA("user_tags", 6),
      ShapeA("smart_collections", 6),
      {"operation_tasks",
       6,
       {Key("id", 6), Int("metadata_version", 6), Text("kind", 6), Text("state", 6), Blob("protected", 6),
        Int("created_ms", 6), Int("updated_ms", 6)},
       {},
       {},
       {}},
      ShapeA("profile_settings", 7),
      ShapeA("media_tombstones", 7),
      ShapeA("media_thumbnails", 7, "asset_id"),
      ShapeA("compatibility_verdicts", 7, "asset_id"),
      {"media_lifecycle_operations",
       7,
       {Key("id", 7), Int("metadata_version", 7), Text("stage", 7), Blob("protected", 7), Int("created_ms", 7),
        Int("updated_ms", 7)},
       {},
       {},
       {}},
      {"vault_keys",
       8,
       {Key("id", 8), Int("metadata_version", 8), Text("role", 8), Blob("protected", 8), Int("created_ms", 8),
        Int("updated_ms", 8)},
       {},
       {"CHECK(role IN ('vault', 'legacy', 'pending', 'retired'))"},
       {}},
      {"vault_devices",
       8,
       {Key("id", 8), Int("metadata_version", 8), Text("state", 8), Blob("protected", 8), Int("created_ms", 8),
        Int("updated_ms", 8)},
       {},
       {"CHECK(state IN ('this_device', 'enrolled', 'awaiting_confirmation', 'removed'))"},
       {}},
      ShapeA("asset_vault_keys", 8, "asset_id"),
      {"vault_transactions",
       8,
       {Key("id", 8), Int("metadata_version", 8), Text("kind", 8), Text("state", 8), Blob("protected", 8),
        Int("created_ms", 8), Int("updated_ms", 8)},
       {},
       {},
       {}},
      {"saved_moment_media", 9, {Key("media_id", 9), Int("created_ms", 9)}, {}, {}, {}},
      MomentChild("media_markers", 9),
      MomentChild("saved_playback_sessions", 9),
      MomentChild("media_skip_ranges", 10),
      {"family_visibility",
       12,
       {Key("media_id", 12), IntDefault("visible", "0", 12), Int("updated_ms", 12)},
       {},
       {"CHECK(visible IN (0, 1))"},
       {}},
      ShapeA("family_media_user_metadata", 12),
      {"maintenance_state", 13, {Key("key", 13), Int("version", 13), Int("completed_ms", 13)}, {}, {}, {}},
  };
  return tables;
}

// Both readers of this list sort or use sets, so entries may stand in any order. An entry's step
// decides from which version on the index is expected.
const std::vector<IndexFact>& ExpectedIndexes() {
  static const std::vector<IndexFact> indexes = {
      {"assets_state_idx", "assets", {"state"}, false, nullptr, 1},
      {"jobs_stage_idx", "jobs", {"stage"}, false, nullptr, 1},
      {"workspaces_state_idx", "workspaces", {"state"}, false, nullptr, 2},
      {"media_index_root_idx", "media_index", {"storage_root_id"}, false, nullptr, 3},
      {"operations_stage_idx", "operations", {"stage"}, false, nullptr, 3},
      {"folder_manifests_state_idx", "folder_manifests", {"state"}, false, nullptr, 5},
      {"operation_tasks_state_idx", "operation_tasks", {"state"}, false, nullptr, 6},
      {"media_lifecycle_operations_stage_idx", "media_lifecycle_operations", {"stage"}, false, nullptr, 7},
      {"vault_keys_role_idx", "vault_keys", {"role"}, false, nullptr, 8},
      {"vault_keys_single_main_idx", "vault_keys", {"role"}, true, "role = 'vault'", 8},
      {"vault_transactions_state_idx", "vault_transactions", {"state"}, false, nullptr, 8},
      {"media_markers_media_idx", "media_markers", {"media_id"}, false, nullptr, 9},
      {"saved_playback_sessions_media_idx", "saved_playback_sessions", {"media_id"}, false, nullptr, 9},
      {"media_skip_ranges_media_idx", "media_skip_ranges", {"media_id"}, false, nullptr, 10},
      {"family_visibility_visible_idx", "family_visibility", {"visible"}, false, nullptr, 12},
  };
  return indexes;
}

// ---------------------------------------------------------------------------
// Reading what SQLite holds.

std::vector<sql::Row> Rows(sql::Database& db, std::string_view query, const sql::Args& args = {}) {
  // Collects a whole result. On a failure it records a test failure and returns the rows read so
  // far, possibly none, so a caller that indexes into the result must check its size first.
  std::vector<sql::Row> out;
  auto rows = db.Query(base::Context(), query, args);
  EXPECT_TRUE(rows.ok()) << query << ": " << rows.error().Text();
  // EXPECT_TRUE does not stop the function, so this return keeps the loop from using a result that
  // holds no rows.
  if (!rows.ok()) return out;
  while (true) {
    auto next = rows->Next();
    EXPECT_TRUE(next.ok()) << query << ": " << next.error().Text();
    // Ends on an error, already reported above, or on a false value, which marks the end of the
    // rows.
    if (!next.ok() || !*next) break;
    out.push_back(rows->Current());
  }
  return out;
}

// Gives values one printable form for comparison. A Null and the text "NULL" look alike here, so
// code that must tell them apart tests the type first. Types without a case give "?".
std::string TextOf(const sql::Value& v) {
  switch (v.type) {
    case sql::Type::Null: return "NULL";
    case sql::Type::Integer: return std::to_string(v.i);
    case sql::Type::Text: return v.text;
    default: return "?";
  }
}

// Removes white space and folds case outside quoted literals, so that two
// spellings of one clause compare equal.
std::string Normalise(std::string_view s) {
  // Example: "CHECK(role IN ('vault', 'legacy'))" becomes "check(rolein('vault','legacy'))". The
  // text inside quotes is kept exactly, so 'Vault' and 'vault' stay different.
  std::string out;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      out.push_back(c);
      // A doubled quote inside a literal closes it and opens it again at once, so its characters
      // are still copied unchanged.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every CHECK(...) clause of a CREATE TABLE text, normalised.
std::vector<std::string> CheckClauses(const std::string& sql) {
  // Walks the text once, skipping quoted parts, and cuts out each clause from its keyword to the
  // matching parenthesis. The clauses come back in the order in which they stand in the text.
  std::vector<std::string> out;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      // The word CHECK inside a literal or a quoted name is passed over in this way.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      continue;
    }
    // Normalise is used here to ignore case. It also drops spaces, so five characters that include
    // one come out shorter and cannot equal "check".
    if (i + 5 > sql.size() || Normalise(sql.substr(i, 5)) != "check") continue;
    // The keyword must stand alone: a name such as "recheck" or "check_ms" has a word character
    // next to it and is skipped.
    if ((i > 0 && IsWordChar(sql[i - 1])) || (i + 5 < sql.size() && IsWordChar(sql[i + 5]))) continue;
    std::size_t j = i + 5;
    while (j < sql.size() && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
    // SQL allows space between the keyword and its parenthesis, so j has moved past it; without a
    // parenthesis this is no clause.
    if (j >= sql.size() || sql[j] != '(') continue;
    int depth = 0;
    char inner = 0;
    std::size_t k = j;
    // Finds the parenthesis that closes the clause. In "CHECK(active IN (0, 1))" the depth goes to
    // 1 at index 5 and to 2 at 16, back to 1 at 21 and to 0 at 22, where the loop stops with k =
    // 22. Parentheses inside quotes are not counted.
    for (; k < sql.size(); ++k) {
      char d = sql[k];
      if (inner) {
        if (d == inner) inner = 0;
      } else if (d == '\'' || d == '"') {
        inner = d;
      } else if (d == '(') {
        ++depth;
      } else if (d == ')' && --depth == 0) {
        break;
      }
    }
    // Both ends are included, so the length is k + 1 - i, 23 in the example. If the text ends
    // first, k equals its size and substr stops at the end.
    out.push_back(Normalise(sql.substr(i, k + 1 - i)));
    // Continues after the closing parenthesis, since the loop adds one to i.
    i = k;
  }
  return out;
}

// The condition of a partial index from its CREATE INDEX text, normalised
// and without enclosing parentheses.
std::string WhereClause(const std::string& sql) {
  // The search runs on an upper-case copy of the same length, so a position found there also holds
  // in the original, whose literals keep their case.
  std::string upper = sql;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Stays npos until a WHERE is found as a whole word. The loop does not stop at a match, so the
  // last one decides.
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i + 5 <= upper.size(); ++i) {
    if (upper.compare(i, 5, "WHERE") == 0 && (i == 0 || !IsWordChar(upper[i - 1])) &&
        (i + 5 == upper.size() || !IsWordChar(upper[i + 5])))
      at = i + 5;
  }
  // An index without a condition gives an empty string.
  if (at == std::string::npos) return "";
  // For "WHERE (role = 'vault')" the text after the keyword becomes "(role='vault')", and the loop
  // below then takes off the outer pair, leaving "role='vault'".
  std::string w = Normalise(sql.substr(at));
  while (w.size() >= 2 && w.front() == '(' && w.back() == ')') w = w.substr(1, w.size() - 2);
  return w;
}

std::string Describe(const ColumnFact& c) {
  std::string s = std::string(c.name) + " " + c.type;
  if (c.primaryKey) s += " PRIMARY KEY";
  if (c.notNull) s += " NOT NULL";
  if (c.defaultValue) s += std::string(" DEFAULT ") + c.defaultValue;
  return s;
}

// The fixed ending is what SQLite reports for a reference that has no ON UPDATE and no MATCH
// clause, so adding either to the schema would show as a difference.
std::string Describe(const ForeignKeyFact& f) {
  return std::string(f.from) + " REFERENCES " + f.table + "(" + f.to + ") ON DELETE " + f.onDelete +
         " ON UPDATE NO ACTION MATCH NONE";
}

// Lists an index's key columns in index order, with a suffix for whatever departs from the
// default.
std::vector<std::string> IndexColumns(sql::Database& db, const std::string& index) {
  std::vector<std::string> cols;
  for (const auto& r : Rows(db, "SELECT name, \"desc\", coll, key FROM pragma_index_xinfo(?) ORDER BY seqno", {index})) {
    if (r.at(3).i != 1) continue;  // the row id that every index carries
    // SQLite gives no name for an indexed expression, so one would appear here as "NULL" and match
    // no expected column.
    std::string col = TextOf(r.at(0));
    if (r.at(1).i != 0) col += " DESC";
    if (TextOf(r.at(2)) != "BINARY") col += " COLLATE " + TextOf(r.at(2));
    cols.push_back(col);
  }
  return cols;
}

// The separator is added once s has content, so an empty list gives an empty string and one item
// stands without a comma.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// What a table's index_list shows, as sorted descriptions
// "name ON table(cols) [UNIQUE] [WHERE ...]"; SQLite's own indexes for keys
// and UNIQUE columns are named by their origin, "(pk)" or "(u)".
std::vector<std::string> ActualIndexes(sql::Database& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : Rows(db, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)", {table})) {
    std::string name = TextOf(r.at(0));
    std::string origin = TextOf(r.at(2));
    // Origin "c" means CREATE INDEX, and only then is the name compared, since SQLite makes up the
    // names of its own indexes. For media_index this yields "(pk) ON media_index(id) UNIQUE", "(u)
    // ON media_index(path_token) UNIQUE" and "media_index_root_idx ON
    // media_index(storage_root_id)".
    std::string d = (origin == "c" ? name : "(" + origin + ")") + " ON " + table + "(" + Join(IndexColumns(db, name)) + ")";
    if (r.at(1).i) d += " UNIQUE";
    if (r.at(3).i) {
      // The index list only flags an index as partial; its condition has to be read from the
      // stored CREATE text.
      auto sqlRow = Rows(db, "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?", {name});
      d += " WHERE " + (sqlRow.empty() ? std::string("?") : WhereClause(TextOf(sqlRow[0].at(0))));
    }
    out.push_back(d);
  }
  // The order in which SQLite lists indexes is of no interest, so both sides are sorted before
  // they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the same strings as ActualIndexes, from the hand-written facts. A TEXT primary key has a
// unique index of its own in SQLite, hence one "(pk)" entry for a key column.
std::vector<std::string> ExpectedIndexDescriptions(const TableFact& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns)
    if (c.primaryKey) out.push_back(std::string("(pk) ON ") + t.name + "(" + c.name + ") UNIQUE");
  for (const char* u : t.uniqueColumns) out.push_back(std::string("(u) ON ") + t.name + "(" + u + ") UNIQUE");
  for (const auto& ix : ExpectedIndexes()) {
    // One side is made a std::string so that the characters are compared and not two pointers.
    if (std::string(ix.table) != t.name) continue;
    std::vector<std::string> cols(ix.columns.begin(), ix.columns.end());
    std::string d = std::string(ix.name) + " ON " + ix.table + "(" + Join(cols) + ")";
    if (ix.unique) d += " UNIQUE";
    // The condition goes through WhereClause as well, with the keyword put in front, so that both
    // sides are normalised alike: "role = 'vault'" becomes "role='vault'".
    if (ix.where) d += " WHERE " + WhereClause(std::string("WHERE ") + ix.where);
    out.push_back(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Leaves out names that start with "sqlite_", which SQLite reserves for its own objects, such as
// automatic indexes. The underscore is escaped because LIKE would otherwise let it match any
// character.
std::set<std::string> SchemaNames(sql::Database& db, const char* type) {
  std::set<std::string> out;
  for (const auto& r : Rows(db, "SELECT name FROM sqlite_schema WHERE type = ? AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                            {type}))
    out.insert(TextOf(r.at(0)));
  return out;
}

// Sorted by cid, the column's position in the table, so the result can be compared as an ordered
// list.
std::vector<std::string> ColumnNames(sql::Database& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : Rows(db, "SELECT name FROM pragma_table_xinfo(?) ORDER BY cid", {table})) out.push_back(TextOf(r.at(0)));
  return out;
}

// ---------------------------------------------------------------------------

class SchemaExactTest : public testing::Test {
protected:
  // Gives each test a new catalogue in its own directory. A failed ASSERT here keeps the test body
  // from running, so the tests may use cat without a check.
  void SetUp() override {
    auto opened = Open(dir.file("catalogue.sqlite3"), TestKey());
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    cat = std::move(*opened);
  }
  // Valid only after SetUp has filled cat, which is null until then.
  sql::Database& db() { return CatalogueTestAccess::db(*cat); }

  // Declared before cat because members are destroyed in reverse order: the catalogue goes first,
  // then the directory that holds its file.
  TempDir dir;
  std::unique_ptr<Catalogue> cat;
};

TEST_F(SchemaExactTest, ExpectedLayoutIsComplete) {
  // Guards the hand-written table itself: 28 tables, each named once, and
  // every column added by a later step placed after the original ones.
  std::set<std::string> names;
  for (const auto& t : ExpectedTables()) {
    // insert reports false in second when the name is already there, which is how a table listed
    // twice is caught.
    EXPECT_TRUE(names.insert(t.name).second) << t.name;
    // Starting from the table's own step also rejects a column dated before its table. The steps
    // 1, 1, 1, 3 of storage_roots pass, while 1, 3, 1 would fail.
    int last = t.step;
    for (const auto& c : t.columns) {
      EXPECT_GE(c.step, last) << t.name << "." << c.name;
      last = c.step;
    }
  }
  EXPECT_EQ(names.size(), 28u);
}

TEST_F(SchemaExactTest, NewCatalogueHasExactlyTheExpectedTablesAndIndexes) {
  EXPECT_EQ(UserVersion(db()), 13);

  // Comparing whole sets catches a missing object as well as one that nobody listed.
  std::set<std::string> wantTables, wantIndexes;
  for (const auto& t : ExpectedTables()) wantTables.insert(t.name);
  for (const auto& ix : ExpectedIndexes()) wantIndexes.insert(ix.name);
  EXPECT_EQ(SchemaNames(db(), "table"), wantTables);
  EXPECT_EQ(SchemaNames(db(), "index"), wantIndexes);
  EXPECT_EQ(SchemaNames(db(), "view"), std::set<std::string>{});
  EXPECT_EQ(SchemaNames(db(), "trigger"), std::set<std::string>{});
  // No internal tables either (AUTOINCREMENT would add sqlite_sequence).
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name LIKE 'sqlite%'"), 0);
}

TEST_F(SchemaExactTest, EveryTableMatchesItsColumnsKeysAndConstraints) {
  // Keyed by table name. The query also returns SQLite's own schema table, which does no harm
  // because only expected names are looked up.
  std::map<std::string, sql::Row> listed;
  for (auto& r : Rows(db(), "SELECT name, type, wr, strict FROM pragma_table_list WHERE schema = 'main'"))
    listed.emplace(TextOf(r.at(0)), r);

  for (const auto& t : ExpectedTables()) {
    SCOPED_TRACE(t.name);
    auto it = listed.find(t.name);
    // Has to be an ASSERT, as the lines below dereference the iterator.
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(TextOf(it->second.at(1)), "table");
    EXPECT_EQ(it->second.at(2).i, 0) << "WITHOUT ROWID";
    EXPECT_EQ(it->second.at(3).i, 1) << "not STRICT";

    std::vector<std::string> want, got;
    for (const auto& c : t.columns) want.push_back(Describe(c));
    // The xinfo form is used because it also lists hidden and generated columns, which the plain
    // table_info leaves out.
    for (const auto& r : Rows(db(), "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?) ORDER BY cid",
                              {std::string_view(t.name)})) {
      std::string d = TextOf(r.at(0)) + " " + TextOf(r.at(1));
      // The pk value is the column's place in the key, counted from 1, with 0 for a column outside
      // it.
      if (r.at(4).i) d += r.at(4).i == 1 ? " PRIMARY KEY" : " PRIMARY KEY#" + std::to_string(r.at(4).i);
      if (r.at(2).i) d += " NOT NULL";
      // The type is tested first, because TextOf would turn a missing default into the text
      // "NULL".
      if (r.at(3).type != sql::Type::Null) d += " DEFAULT " + TextOf(r.at(3));
      if (r.at(5).i) d += " HIDDEN";
      got.push_back(d);
    }
    EXPECT_EQ(got, want);

    want.clear();
    got.clear();
    for (const auto& f : t.foreignKeys) want.push_back(Describe(f));
    // A key over several columns would give one row per column, and so more entries than expected.
    for (const auto& r : Rows(db(), "SELECT \"from\", \"table\", \"to\", on_update, on_delete, \"match\" FROM pragma_foreign_key_list(?) ORDER BY id, seq",
                              {std::string_view(t.name)}))
      got.push_back(TextOf(r.at(0)) + " REFERENCES " + TextOf(r.at(1)) + "(" + TextOf(r.at(2)) + ") ON DELETE " +
                    TextOf(r.at(4)) + " ON UPDATE " + TextOf(r.at(3)) + " MATCH " + TextOf(r.at(5)));
    EXPECT_EQ(got, want);

    want.clear();
    for (const char* c : t.checks) want.push_back(Normalise(c));
    auto createText = Rows(db(), "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?", {std::string_view(t.name)});
    // Must hold before the first row is used below; Rows returns an empty list when its query
    // fails.
    ASSERT_EQ(createText.size(), 1u);
    EXPECT_EQ(CheckClauses(TextOf(createText[0].at(0))), want) << TextOf(createText[0].at(0));

    EXPECT_EQ(ActualIndexes(db(), t.name), ExpectedIndexDescriptions(t));
  }
}

// The CHECK constraints and the single-main index at work: every allowed
// value is taken, the others are refused with the constraint's error.
TEST_F(SchemaExactTest, ConstrainedColumnsAcceptOnlyTheirValues) {
  struct Case {
    const char* insert;  // two parameters: a row key and the constrained value
    // Inserted in this order. A value given twice shows that it may repeat, as 'legacy' may while
    // 'vault' may not.
    std::vector<sql::Arg> accepted;
    std::vector<sql::Arg> refused;
    // Text that the error message must contain, so that a row refused for some other reason does
    // not pass.
    const char* refusal;
  };
  // The cases share one database and depend on their order: the UNIQUE case is refused only
  // because the case before it has already stored a row with role 'vault'.
  const std::vector<Case> cases = {
      {"INSERT INTO storage_roots(id, protected, created_ms, active) VALUES(?, x'00', 0, ?)", {0, 1}, {2, -1}, "CHECK constraint failed"},
      {"INSERT INTO family_visibility(media_id, visible, updated_ms) VALUES(?, ?, 0)", {0, 1}, {2, -1}, "CHECK constraint failed"},
      {"INSERT INTO vault_keys(id, metadata_version, role, protected, created_ms, updated_ms) VALUES(?, 1, ?, x'00', 0, 0)",
       {"legacy", "legacy", "pending", "pending", "retired", "retired", "vault"},
       {"main", "Vault", ""},
       "CHECK constraint failed"},
      // A second key in role "vault" meets the unique partial index.
      {"INSERT INTO vault_keys(id, metadata_version, role, protected, created_ms, updated_ms) VALUES(?, 1, ?, x'00', 0, 0)",
       {},
       {"vault"},
       "UNIQUE constraint failed: vault_keys.role"},
      {"INSERT INTO vault_devices(id, metadata_version, state, protected, created_ms, updated_ms) VALUES(?, 1, ?, x'00', 0, 0)",
       {"this_device", "enrolled", "awaiting_confirmation", "removed", "removed"},
       {"active", "Enrolled", ""},
       "CHECK constraint failed"},
  };
  // Counts on through all cases, so that no row key repeats and a refusal cannot come from the
  // primary key. The first two cases use row1 to row8, the accepted 'vault' is row15, and the
  // second 'vault', which is refused, is row19.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    for (const auto& v : c.accepted) {
      const std::string row = "row" + std::to_string(++n);
      auto r = db().Exec(base::Context(), c.insert, {row, v});
      EXPECT_TRUE(r.ok()) << r.error().Text();
    }
    for (const auto& v : c.refused) {
      const std::string row = "row" + std::to_string(++n);
      auto r = db().Exec(base::Context(), c.insert, {row, v});
      // Stops the test if the row was taken, since the next line reads the error.
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Text().find(c.refusal), std::string::npos) << r.error().Text();
    }
  }
}

// A file built by the steps up to N holds exactly the tables, indexes and
// columns of steps 1 to N.
TEST_F(SchemaExactTest, EachVersionHoldsExactlyTheObjectsOfItsSteps) {
  // Version 0 is included: no step has run, so both expected sets are empty. Each version has its
  // own file and is built from nothing, not from the version before.
  for (int version = 0; version <= 13; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    auto raw = OpenRaw(dir.file("v" + std::to_string(version) + ".sqlite3"));
    BuildAtVersion(*raw, version);
    EXPECT_EQ(UserVersion(*raw), version);

    std::set<std::string> wantTables, wantIndexes;
    for (const auto& t : ExpectedTables()) {
      // Objects of later steps are left out of the expected sets, so one that appeared too early
      // would count as a surplus.
      if (t.step > version) continue;
      wantTables.insert(t.name);
      std::vector<std::string> wantColumns;
      // Filters the columns too: at version 2 jobs is expected without plan_version, and from
      // version 3 on with it.
      for (const auto& c : t.columns)
        if (c.step <= version) wantColumns.push_back(c.name);
      EXPECT_EQ(ColumnNames(*raw, t.name), wantColumns) << t.name;
    }
    for (const auto& ix : ExpectedIndexes())
      if (ix.step <= version) wantIndexes.insert(ix.name);
    EXPECT_EQ(SchemaNames(*raw, "table"), wantTables);
    EXPECT_EQ(SchemaNames(*raw, "index"), wantIndexes);
    ASSERT_TRUE(raw->Close().ok());
  }
}

// Tables and indexes of steps 1 to 5 are plain creations that fail on a
// name already taken; from step 6 on an existing object is taken as it is.
// SQLite keeps no trace of IF NOT EXISTS, so this shows only in behaviour.
TEST_F(SchemaExactTest, OnlyLaterStepsTakeAnExistingObjectAsItIs) {
  // A table or index whose name is to be taken before its step runs.
  struct Object {
    std::string name;
    int step;
    std::string create;
  };
  std::vector<Object> objects;
  for (const auto& t : ExpectedTables()) {
    std::string cols;
    // Names and types are enough, but all columns are needed: from step 6 on, the migration keeps
    // this table and then creates its indexes on it, as on state in operation_tasks.
    for (const auto& c : t.columns) cols += (cols.empty() ? "" : ", ") + std::string(c.name) + " " + c.type;
    objects.push_back({t.name, t.step, "CREATE TABLE " + std::string(t.name) + " (" + cols + ")"});
  }
  // Index names are unique within a database, so an index on the unrelated table standin is enough
  // to occupy the name.
  for (const auto& ix : ExpectedIndexes())
    objects.push_back({ix.name, ix.step, "CREATE INDEX " + std::string(ix.name) + " ON standin(x)"});

  int n = 0;
  for (const auto& o : objects) {
    SCOPED_TRACE(o.create);
    const std::string path = dir.file("taken" + std::to_string(++n) + ".sqlite3");
    {
      auto raw = OpenRaw(path);
      // Stops one step short, so the object does not exist yet and its own step is the first to
      // run when the file is opened. For step 1 this is version 0.
      BuildAtVersion(*raw, o.step - 1);
      ASSERT_TRUE(raw->Exec(base::Context(), "CREATE TABLE standin (x INTEGER)").ok());
      ASSERT_TRUE(raw->Exec(base::Context(), o.create).ok());
      // Closed before Open uses the same path, so the two connections do not overlap.
      ASSERT_TRUE(raw->Close().ok());
    }
    auto opened = Open(path, TestKey());
    if (o.step <= 5) {
      ASSERT_FALSE(opened.ok());
      // The prefix names the step, which shows that the failure came from the step that met the
      // taken name: for media_index it reads "catalogue: schema v3 migration: ".
      EXPECT_TRUE(StartsWith(opened.error(), "catalogue: schema v" + std::to_string(o.step) + " migration: "))
          << opened.error().Text();
    } else {
      // The later steps have to succeed as well, since opening runs the file through to the last
      // version.
      EXPECT_TRUE(opened.ok()) << opened.error().Text();
    }
  }
}

}  // namespace
}  // namespace zelvane::catalogue
