// Shared fixtures of the catalogue's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/schema.h"
#include "catalogue/sealed.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

// Reaches the package-internal parts of a Catalogue.
struct CatalogueTestAccess {
  // The reference belongs to the catalogue and must not be used after it is gone.
  static sql::Database& db(Catalogue& c) { return *c.db; }
  // Lets a test make sealed content of its own. To read it back, pass open the same table, key and
  // version.
  static base::Result<base::Bytes> seal(Catalogue& c, std::string_view table, std::string_view key,
                                        std::uint16_t version, const json::Writer& w) {
    return c.seal(table, key, version, w);
  }
  static base::Result<json::Reader> open(Catalogue& c, std::string_view table, std::string_view key,
                                         std::uint16_t version, base::ByteView sealed) {
    return c.open(table, key, version, sealed);
  }
  static base::Result<std::vector<std::string>> listIDs(Catalogue& c, std::string_view query) {
    return c.listIDs(base::Context::Background(), query);
  }
};

// The bytes count up from the fill and wrap after 0xFF: the default gives 0x42, 0x43, 0x44 and so
// on. Two different fills differ at every position, so they give a wrong key for each other.
inline secureblob::Key TestKey(std::uint8_t fill = 0x42) {
  secureblob::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// A fresh folder per test, removed afterwards.
class TempDir {
public:
  // Needs a running test, since the name comes from the current test's info. The process ID keeps
  // parallel runs apart, but two of these in one test would share a path and the second would
  // clear the first, so a test holds one.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("catalogue-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
             std::to_string(::getpid()));
    // A run that ended early may have left a folder under the same process ID.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload reports a failed removal without throwing, as a destructor must not
    // let an exception out.
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  // Only joins the path; the file is not created.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

// A raw database at a given schema version, built by running the steps up
// to it (0: a new empty file).
inline std::unique_ptr<sql::Database> OpenRaw(const std::string& path) {
  // No migration step runs here; a test that wants tables calls BuildAtVersion or creates them
  // itself.
  auto db = sql::Database::Open(path, {});
  EXPECT_TRUE(db.ok()) << db.error().Text();
  // Fixtures need no durability; the catalogue's own connection keeps FULL.
  EXPECT_TRUE((*db)->Exec(base::Context(), "PRAGMA synchronous = OFF").ok());
  return std::move(*db);
}

// Returns void because the fatal assertions need it. They end only this function, so the caller
// goes on after a failure, and the unfinished transaction rolls back.
inline void BuildAtVersion(sql::Database& db, int version) {
  const base::Context ctx;
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx.ok());
  for (const MigrationStep& step : migrationSteps()) {
    // Relies on the steps being in ascending order. With steps to 1, 2 and 3 and a version of 2,
    // the first two run and the third stops the loop.
    if (step.to > version) break;
    for (std::string_view stmt : step.statements) {
      auto r = tx->Exec(ctx, stmt);
      ASSERT_TRUE(r.ok()) << stmt << ": " << r.error().Text();
    }
  }
  ASSERT_TRUE(tx->Commit(ctx).ok());
}

// SQLite keeps this number in the database file and starts a new one at 0.
inline int UserVersion(sql::Database& db) {
  auto row = db.QueryRow(base::Context(), "PRAGMA user_version");
  EXPECT_TRUE(row.ok());
  return static_cast<int>(*row->Int64(0));
}

inline std::int64_t CountRows(sql::Database& db, const std::string& sql) {
  auto row = db.QueryRow(base::Context(), sql);
  EXPECT_TRUE(row.ok()) << sql << ": " << row.error().Text();
  // No count can be -1, so a failed query does not pass for an empty table.
  return row.ok() ? *row->Int64(0) : -1;
}

inline bool StartsWith(const base::Error& err, std::string_view prefix) {
  // An empty error matches no prefix, not even an empty one. Searching backwards from position 0
  // tests the start of the text alone.
  return err && err.Text().rfind(prefix, 0) == 0;
}

}  // namespace zelvane::catalogue
