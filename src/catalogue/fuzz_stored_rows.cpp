// The catalogue's readers of stored rows on arbitrary sealed records: the
// input picks a store, the row's metadata version, the version the record
// is sealed under, the row's state and the record's JSON text. The row is
// written straight into the table and read back through the store: no
// crash, and a row that reads carries the one version its store accepts in
// both places.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/fuzz_support.h"
#include "catalogue/catalogue.h"
#include "catalogue/fuzz_samples.h"
#include "catalogue/sealed.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

// The fuzz program's own way to the connection behind the stores.
struct CatalogueTestAccess {
  // The reference is to the catalogue's own connection, so a row written through it is what the
  // store's next read sees. It must not outlive the catalogue.
  static sql::Database& db(Catalogue& c) { return *c.db; }
};

}  // namespace zelvane::catalogue

using namespace zelvane;
using namespace zelvane::catalogue;

namespace {

constexpr std::string_view kRootID = "00000000000000000000000000000001";
// Each input reuses this id, so INSERT OR REPLACE overwrites the previous input's row and a table
// never holds more than one. The cases that read a whole list rely on this when they compare each
// entry with the current row version.
constexpr std::string_view kRowID = "0123456789abcdef0123456789abcdef";

[[noreturn]] void fail(const char* what) { base::FuzzFail("stored rows", what); }

// The bytes count up from 0x42 (0x42, 0x43, 0x44 and so on), so the key is the same in each run
// and a saved input can be replayed.
secureblob::Key testKey() {
  secureblob::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x42 + i);
  return k;
}

// The key given to Open must also be the one the inputs are sealed with, so both are taken from
// here. It is initialised before the constructor's body uses it.
struct Fixture {
  std::filesystem::path dir;
  secureblob::Key key = testKey();
  std::unique_ptr<Catalogue> catalogue;

  Fixture() {
    // tmpfs: the catalogue syncs every write, which costs nothing there.
    dir = std::filesystem::path("/dev/shm") / ("zelvane-fuzz-rows-" + std::to_string(::getpid()));
    // A process that ended without running the destructor leaves its directory behind, and a later
    // one can be given the same process id. The catalogue must start empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto c = Open((dir / "catalogue.db").string(), key);
    if (!c.ok()) fail("the catalogue does not open");
    catalogue = std::move(*c);
    // Asset, folder manifest and media index rows name this root, so it is written before the
    // first input's row.
    auto r = CatalogueTestAccess::db(*catalogue).Exec(
        base::Context::Background(), "INSERT INTO storage_roots(id, protected, created_ms) VALUES(?, x'00', 1)",
        {kRootID});
    if (!r.ok()) fail("the storage root row is not written");
  }
  // The catalogue is closed before its files are deleted. The error code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Fixture() {
    catalogue.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first input that is long enough and shared by the later ones, so the cost of
// opening a catalogue is paid once per process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The states a row may name, and one no store knows.
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& states, std::uint8_t choice) {
  // The choice runs from 0 to 7: with seven asset states only 7 gives the unknown one, with three
  // folder states 3 to 7 all do.
  return choice < N ? states[choice] : std::string_view("unknown");
}

// The input's state byte indexes these arrays, so a new order changes what saved inputs mean.
constexpr std::array<std::string_view, 7> kAssetStates = {"pending", "encrypted", "concealed", "hidden",
                                                          "restored", "missing",   "error"};
constexpr std::array<std::string_view, 3> kFolderStates = {"Unprotected", "FullyProtected", "Restoring"};
constexpr std::array<std::string_view, 3> kWorkspaceStates = {"releasing", "unprotected", "complete"};
constexpr std::array<std::string_view, 4> kKeyRoles = {"vault", "pending", "legacy", "retired"};

// A refused write stops the run instead of skipping the input, so the values the cases bind must
// satisfy the tables' constraints whatever the bytes are.
void write(sql::Database& db, std::string_view sql, const sql::Args& args) {
  auto r = db.Exec(base::Context::Background(), sql, args);
  if (!r.ok()) fail("a fuzzed row is not written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Row version 1, sealed as version 1, the store's first state.
  base::WriteFuzzSeedsIfAsked([] {
    // The braces build the string from six separate characters, so the zero bytes are kept. The
    // two version fields are little-endian, hence 1, 0 twice.
    return fuzzsamples::seeds("row", [](std::uint8_t store) { return std::string{static_cast<char>(store), 1, 0, 1, 0, 0}; });
  });
  return 0;
}

// Byte 0 picks the store, bytes 1 and 2 the row version, 3 and 4 the sealing version, 5 the state;
// the text after them may be empty. The header 01 01 00 01 00 02 means a folder manifest, both
// versions 1, in state Restoring.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  Fixture& f = fixture();
  Catalogue& c = *f.catalogue;
  sql::Database& db = CatalogueTestAccess::db(c);
  const base::Context& ctx = base::Context::Background();

  const std::uint8_t store = data[0] % 6;
  // Read as signed, so the bytes FF FF give a row version of -1, while the same bytes as a sealing
  // version give 65535.
  const auto rowVersion = static_cast<std::int64_t>(static_cast<std::int16_t>(base::GetLE16(data + 1)));
  const std::uint16_t sealVersion = base::GetLE16(data + 3);
  const std::uint8_t state = data[5] % 8;
  std::string text(reinterpret_cast<const char*>(data) + 6, size - 6);

  // Indexed by store, in the order of the cases below. The record is sealed under this name, so it
  // must match the table the case writes to.
  static constexpr std::string_view kTables[] = {"assets",           "folder_manifests", "media_index",
                                                 "media_tombstones", "workspaces",       "vault_keys"};
  auto sealed = sealRecord(f.key, kTables[store], kRowID, sealVersion, text, nullptr);
  if (!sealed.ok()) return 0;  // over the blob's size limit

  switch (store) {
    case 0: {
      write(db,
            "INSERT OR REPLACE INTO assets(id, format_version, metadata_version, state, storage_root_id, "
            "opaque_basename, protected, created_ms, updated_ms) VALUES(?, 1, ?, ?, ?, ?, ?, 1, 2)",
            {kRowID, rowVersion, pick(kAssetStates, state), kRootID,
             "0123456789abcdef0123456789abcdef.bak", *sealed});
      auto a = c.GetAsset(ctx, kRowID);
      // A refused row is a normal outcome; only one that reads is checked. Comparing with
      // rowVersion as well catches a column value altered on the way, such as -1 coming back as
      // 65535.
      if (a.ok() && (a->Private.Version != a->MetadataVersion || a->MetadataVersion != rowVersion)) {
        fail("an asset reads with a version other than its row's");
      }
      break;
    }
    case 1: {
      write(db,
            "INSERT OR REPLACE INTO folder_manifests(id, storage_root_id, metadata_version, state, protected, "
            "created_ms, updated_ms) VALUES(?, ?, ?, ?, ?, 1, 2)",
            {kRowID, kRootID, rowVersion, pick(kFolderStates, state), *sealed});
      auto m = c.GetFolderRecord(ctx, kRowID);
      if (m.ok() && (m->Private.Version != 1 || rowVersion != 1)) fail("a folder manifest reads at another version");
      break;
    }
    case 2: {
      write(db,
            "INSERT OR REPLACE INTO media_index(id, storage_root_id, metadata_version, path_token, protected, "
            "created_ms, updated_ms) VALUES(?, ?, ?, x'01', ?, 1, 2)",
            {kRowID, kRootID, rowVersion, *sealed});
      auto m = c.GetIndexedMedia(ctx, kRowID);
      if (m.ok() && (m->Private.Version != m->MetadataVersion || m->MetadataVersion != rowVersion)) {
        fail("a media index row reads with a version other than its row's");
      }
      break;
    }
    case 3: {
      write(db,
            "INSERT OR REPLACE INTO media_tombstones(id, metadata_version, protected, created_ms, updated_ms) "
            "VALUES(?, ?, ?, 1, 2)",
            {kRowID, rowVersion, *sealed});
      auto list = c.ListMediaTombstones(ctx);
      if (list.ok()) {
        for (const auto& t : *list) {
          if (t.Private.Version != 1 || rowVersion != 1) fail("a tombstone reads at another version");
        }
      }
      break;
    }
    case 4: {
      // This insert has no metadata version; the row version goes into the sequence instead, so
      // the check below looks at the manifest's version alone.
      write(db,
            "INSERT OR REPLACE INTO workspaces(id, sequence, state, protected, created_ms, updated_ms) "
            "VALUES(?, ?, ?, ?, 1, 2)",
            {kRowID, rowVersion, pick(kWorkspaceStates, state), *sealed});
      auto w = c.GetWorkspace(ctx, kRowID);
      if (w.ok() && w->Manifest.Version != 1) fail("a workspace reads at another version");
      break;
    }
    case 5: {
      write(db,
            "INSERT OR REPLACE INTO vault_keys(id, metadata_version, role, protected, created_ms, updated_ms) "
            "VALUES(?, ?, ?, ?, 1, 2)",
            {kRowID, rowVersion, state < kKeyRoles.size() ? kKeyRoles[state] : kKeyRoles[0], *sealed});
      // States 4 to 7 fall back to the first role, not to an unknown one, so this table is given
      // known roles only.
      auto ring = c.ListVaultKeys(ctx);
      if (ring.ok()) {
        for (const auto& k : *ring) {
          if (k.Private.Version != 1 || rowVersion != 1) fail("a vault key reads at another version");
        }
      }
      break;
    }
  }
  return 0;
}
