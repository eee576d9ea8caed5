// The cost of sealed rows: PutAsset (one autocommit write each, synchronous
// FULL) and ListAssets (one statement, its rows opened on the cores, then
// ordered) for 10,000 assets, beside the same work on plain SQLite rows of
// the same size in a database with the same settings, less the sealing and
// unsealing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "catalogue/asset_codec.h"
#include "catalogue/catalogue.h"
#include "catalogue/schema.h"
#include "catalogue/sqlite.h"
#include "bench_support.h"

namespace zc = zelvane::catalogue;
namespace zb = zelvane::base;

namespace {

// Both the iteration count of the put benchmarks and the number of rows the list benchmarks fill
// and expect back.
constexpr int kRows = 10000;

// The private fields are constant, so each sample encodes to the same record, which is what lets
// sealedSize() stand for all of them. Callers give each row a new ID, and the list benchmarks also
// set the creation time.
zc::Asset sampleAsset(const std::string& root) {
  zc::Asset a;
  a.ID = zc::NewID();
  a.FormatVersion = 1;
  a.MetadataVersion = 1;
  a.State = "encrypted";
  // Must name a root already stored in the target database: the one openCatalogue returns, or the
  // row openPlain inserts.
  a.StorageRootID = root;
  a.OpaqueBasename = zc::NewID() + ".bak";
  a.Private.Version = 1;
  a.Private.OriginalName = "Holiday in the mountains 2019.mkv";
  a.Private.RelativePath = "Films\\2019\\Holiday in the mountains 2019.mkv";
  a.Private.Facts.MIMEType = "video/x-matroska";
  a.Private.Facts.MediaType = "video";
  a.Private.Facts.Container = "matroska";
  a.Private.Facts.VideoCodec = "h264";
  a.Private.Facts.AudioCodec = "aac";
  a.Private.Facts.DurationMS = 5400000;
  a.Private.Facts.Width = 1920;
  a.Private.Facts.Height = 1080;
  a.Private.PlaintextSize = 4'000'000'000ull;
  a.Private.ProtectionMode = "secure";
  return a;
}

// The sealed size of the sample's record: the plain rows carry as many bytes.
std::size_t sealedSize() {
  // The root passed here is only a filler. It is set outside Private, so it has no effect on the
  // encoded length.
  auto text = zc::encodeAssetPrivate(sampleAsset(std::string(32, '0')).Private).Encode();
  return text->size() + zelvane::secureblob::kOverhead;
}

// Returns null on any failure and writes *root only once the root is stored, so callers need to
// check just the pointer.
std::unique_ptr<zc::Catalogue> openCatalogue(const std::string& path, std::string* root) {
  auto c = zc::Open(path, zc::bench::fixedKey());
  if (!c.ok()) return nullptr;
  zc::StorageRoot r;
  r.ID = zc::NewID();
  r.Path = "/media/films";
  if (!(*c)->AddStorageRoot(zb::Context(), r).ok()) return nullptr;
  *root = r.ID;
  return std::move(*c);
}

// The same schema, connection settings and statements, with a blob of the
// sealed record's size written as it is: no encoding, no sealing.
std::unique_ptr<zc::sql::Database> openPlain(const std::string& path) {
  // Returns null as soon as one statement fails. The settings come first, then the schema, then
  // the one root row that the plain assets refer to.
  auto db = zc::sql::Database::Open(path, {});
  if (!db.ok()) return nullptr;
  zb::Context ctx;
  // SQLite keeps foreign_keys and synchronous per connection, so they have to be set on this one.
  // With WAL and FULL, each autocommit insert waits for a sync of the log, a cost the sealed side
  // is meant to share.
  for (const char* s : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                        "PRAGMA busy_timeout = 10000"}) {
    if (!(*db)->Exec(ctx, s).ok()) return nullptr;
  }
  // Running the catalogue's own migration steps keeps the plain tables in line with the real ones
  // when the schema changes.
  for (const auto& step : zc::migrationSteps()) {
    for (std::string_view s : step.statements) {
      if (!(*db)->Exec(ctx, s).ok()) return nullptr;
    }
  }
  // The plain benchmarks build their sample asset with this same string of 32 f's, so the two must
  // change together. The root's protected column gets a single zero byte, since nothing on the
  // plain side reads it.
  const std::string rootID(32, 'f');
  if (!(*db)->Exec(ctx, "INSERT INTO storage_roots(id, protected, created_ms) VALUES(?, x'00', 1)", {rootID})
           .ok()) {
    return nullptr;
  }
  return std::move(*db);
}

// An existing id is updated in place and keeps its created_ms, which the update list leaves out.
// The benchmarks pass a new ID each time, so they are meant to measure the insert path.
zb::Status plainPut(zc::sql::Database& db, const zc::Asset& a, const zb::Bytes& blob, std::int64_t createdMS = 1) {
  auto r = db.Exec(zb::Context(),
                   "INSERT INTO assets(id, format_version, metadata_version, state, storage_root_id, "
                   "opaque_basename, protected, created_ms, updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT(id) DO UPDATE SET format_version = excluded.format_version, "
                   "metadata_version = excluded.metadata_version, state = excluded.state, "
                   "storage_root_id = excluded.storage_root_id, opaque_basename = excluded.opaque_basename, "
                   "protected = excluded.protected, updated_ms = excluded.updated_ms",
                   {a.ID, a.FormatVersion, a.MetadataVersion, a.State, a.StorageRootID, a.OpaqueBasename, blob,
                    createdMS, std::int64_t{1}});
  if (!r.ok()) return r.error();
  return zb::Ok();
}

// One asset is reused with a new ID per iteration, so each put adds a row. Making the ID is timed
// here and in BM_PutPlainRow alike, and cancels out in the difference.
void BM_PutAsset(benchmark::State& state) {
  std::string root;
  auto c = openCatalogue(zc::bench::freshDatabasePath("put.sqlite3"), &root);
  if (!c) return state.SkipWithError("open");
  zc::Asset a = sampleAsset(root);
  for (auto _ : state) {
    a.ID = zc::NewID();
    if (!c->PutAsset(zb::Context(), a).ok()) return state.SkipWithError("put");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PutPlainRow(benchmark::State& state) {
  auto db = openPlain(zc::bench::freshDatabasePath("put-plain.sqlite3"));
  if (!db) return state.SkipWithError("open");
  zc::Asset a = sampleAsset(std::string(32, 'f'));
  // Built before the loop, so the encoding done to learn the size is not timed.
  zb::Bytes blob(sealedSize(), 0x5a);
  for (auto _ : state) {
    a.ID = zc::NewID();
    if (!plainPut(*db, a, blob).ok()) return state.SkipWithError("put");
  }
  state.SetItemsProcessed(state.iterations());
}

// The fill runs before the state loop and is left out of the timing.
void BM_ListAssets(benchmark::State& state) {
  std::string root;
  auto c = openCatalogue(zc::bench::freshDatabasePath("list.sqlite3"), &root);
  if (!c) return state.SkipWithError("open");
  zc::Asset a = sampleAsset(root);
  for (int i = 0; i < kRows; ++i) {
    a.ID = zc::NewID();
    // Creation times run from 1 to 10,000, so each row has its own and the id is not needed to
    // break ties.
    a.CreatedUnixMS = i + 1;
    if (!c->PutAsset(zb::Context(), a).ok()) return state.SkipWithError("fill");
  }
  for (auto _ : state) {
    auto list = c->ListAssets(zb::Context());
    // A short or failed listing ends the benchmark with an error, so no time is reported for
    // partial work.
    if (!list.ok() || list->size() != kRows) return state.SkipWithError("list");
    benchmark::DoNotOptimize(list->data());
  }
  // Each iteration lists all the rows: three iterations count as 30,000 items, which makes the
  // rate per row.
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ListPlainRows(benchmark::State& state) {
  auto db = openPlain(zc::bench::freshDatabasePath("list-plain.sqlite3"));
  if (!db) return state.SkipWithError("open");
  zc::Asset a = sampleAsset(std::string(32, 'f'));
  zb::Bytes blob(sealedSize(), 0x5a);
  for (int i = 0; i < kRows; ++i) {
    a.ID = zc::NewID();
    a.CreatedUnixMS = i + 1;
    // The creation time is passed on purpose: plainPut's default of 1 would give all rows the same
    // time and change the sorting work.
    if (!plainPut(*db, a, blob, a.CreatedUnixMS).ok()) return state.SkipWithError("fill");
  }
  for (auto _ : state) {
    // The kinds string pairs with the columns by position: the b at index 6 is protected, 7 is
    // created_ms and 0 is id. Adding or moving a column means changing the kinds and both indexes
    // as well.
    auto list = zc::bench::listPlain(*db,
                                     "id, format_version, metadata_version, state, storage_root_id, "
                                     "opaque_basename, protected, created_ms, updated_ms",
                                     "tiitttbii", "assets", 7, 0);
    if (!list.ok() || list->size() != kRows) return state.SkipWithError("list");
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Each of the two rows above is timed over 10,000 assets; the difference per
// item between the sealed and the plain form is the cost of sealing.
BENCHMARK(BM_PutAsset)->Iterations(kRows)->Unit(benchmark::kMicrosecond);
// The same iteration count and unit as the sealed put, so the two lines can be subtracted
// directly.
BENCHMARK(BM_PutPlainRow)->Iterations(kRows)->Unit(benchmark::kMicrosecond);
// Three iterations are enough here because each one already covers 10,000 rows.
BENCHMARK(BM_ListAssets)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPlainRows)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
