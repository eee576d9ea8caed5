// The catalogue: one SQLite database whose rows carry plain filter columns
// beside one sealed private record. Every record store is a set of methods
// of Catalogue, each taking the caller's context first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "catalogue/assets.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/roots.h"
#include "secureblob/secureblob.h"

namespace zelvane::catalogue {

namespace sql {
class Database;
class Conn;
}  // namespace sql
namespace json {
class Writer;
class Reader;
}  // namespace json

inline constexpr int kSchemaVersion = 13;

// The verified backup taken before a version-7 file was migrated; all
// fields zero when none was taken.
struct MigrationBackupInfo {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  bool operator==(const MigrationBackupInfo&) const = default;
};

// Bytes free for the calling user on the volume holding a path.
using FreeSpaceFunc = std::function<base::Result<std::uint64_t>(const std::string& path)>;

// What tests substitute; the defaults are the real ones.
struct OpenOptions {
  const base::Clock* clock = nullptr;  // the system clock
  FreeSpaceFunc freeSpace;             // workspace::FreeSpace
  std::string vfs;                     // SQLite's default VFS
  // Called before every statement of the catalogue's connection; an error
  // makes that statement fail (see sql::Database::SetFaultHook).
  std::function<base::Error(std::string_view sql)> faultHook;
};

class Catalogue;

// Opens (and creates, and migrates) the catalogue at path under the 32-byte
// catalogue key. On error nothing stays open.
base::Result<std::unique_ptr<Catalogue>> Open(const std::string& path, const secureblob::Key& key);
base::Result<std::unique_ptr<Catalogue>> OpenWithOptions(const std::string& path, const secureblob::Key& key,
                                                         const OpenOptions& options);

class Catalogue {
public:
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // Wipes the key and closes the database; the handle's close result.
  base::Status Close();
  int OpenedFromSchemaVersion() const { return openedFromSchema; }
  MigrationBackupInfo MigrationBackup() const { return migrationBackup; }

  // Storage roots.
  base::Status AddStorageRoot(const base::Context& ctx, StorageRoot root);
  base::Result<StorageRoot> GetStorageRoot(const base::Context& ctx, std::string_view id);
  base::Status UpdateStorageRoot(const base::Context& ctx, StorageRoot root);
  base::Result<std::vector<StorageRoot>> ListStorageRoots(const base::Context& ctx);
  base::Result<std::vector<StorageRoot>> ListActiveStorageRoots(const base::Context& ctx);
  base::Status DeactivateStorageRoot(const base::Context& ctx, std::string_view id);

  // Assets.
  base::Status PutAsset(const base::Context& ctx, Asset asset);
  base::Result<Asset> GetAsset(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<Asset>> ListAssets(const base::Context& ctx);

private:
  friend base::Result<std::unique_ptr<Catalogue>> OpenWithOptions(const std::string&, const secureblob::Key&,
                                                                   const OpenOptions&);
  friend struct CatalogueTestAccess;

  // How a migration ended, so Open can tell a clean rollback of a failed
  // step from a failure that may have left the file in doubt.
  struct MigrationOutcome {
    base::Error err;
    bool stepFailed = false;
    bool rolledBack = false;
  };

  Catalogue(std::unique_ptr<sql::Database> db, const secureblob::Key& key, const OpenOptions& options);

  base::Result<int> schemaVersion(const base::Context& ctx);
  base::Status migrate(const base::Context& ctx);
  MigrationOutcome migrateWithOutcome(const base::Context& ctx);
  base::Result<MigrationBackupInfo> prepareSchema8Backup(const base::Context& ctx, const std::string& path);

  // The sealed record of a row, bound to its table, row key and version.
  base::Result<base::Bytes> seal(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                 const json::Writer& record);
  // Opens a sealed record; the caller decodes it and checks its status.
  base::Result<json::Reader> open(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                  base::ByteView sealed);

  // The values of a one-text-column query, read to the end.
  base::Result<std::vector<std::string>> listIDs(const base::Context& ctx, std::string_view query);

  // Helpers that run on a given connection or open transaction, for the
  // stores that write assets inside their own transactions.
  base::Status putAssetOn(const base::Context& ctx, sql::Conn& conn, Asset asset);
  base::Result<Asset> getAssetOn(const base::Context& ctx, sql::Conn& conn, std::string_view id);
  base::Result<StorageRoot> getStorageRootOn(const base::Context& ctx, sql::Conn& conn, std::string_view id);

  std::int64_t nowUnixMilli() const { return clock->NowUnixMilli(); }

  std::unique_ptr<sql::Database> db;
  secureblob::Key key;
  MigrationBackupInfo migrationBackup;
  int openedFromSchema = 0;
  const base::Clock* clock;
  FreeSpaceFunc freeSpace;
};

}  // namespace zelvane::catalogue
