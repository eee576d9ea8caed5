// The cost of the sealed media index for one root of 100,000 items:
// ReplaceMediaIndexForRoot (prepare and seal every row, then one
// transaction) and ListIndexedMedia (one statement, its rows opened on the
// cores, then ordered), beside the same listing of the same rows without
// unsealing and a plain insert of rows of the same size in one transaction.
// The counter "unseal_us_per_row" of BM_ListIndexedMedia is the listing's
// cost per row above the plain listing measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "catalogue/catalogue.h"
#include "catalogue/schema.h"
#include "catalogue/sqlite.h"
#include "bench_support.h"

namespace zc = zelvane::catalogue;
namespace zb = zelvane::base;

namespace {

constexpr int kItems = 100000;

// ID and StorageRootID stay unset; the root is given to ReplaceMediaIndexForRoot as an argument of
// its own.
std::vector<zc::IndexedMedia> sampleItems() {
  std::vector<zc::IndexedMedia> items(kItems);
  for (int i = 0; i < kItems; ++i) {
    zc::IndexedMedia& m = items[static_cast<std::size_t>(i)];
    m.Private.Version = 1;
    m.Private.Kind = "unprotected";
    m.Private.OriginalName = "Holiday in the mountains " + std::to_string(i) + ".mkv";
    // Items spread over 100 folders of 1,000 each. Items 0 and 100 both fall in folder 0, but the
    // number in the name keeps their paths distinct.
    m.Private.RelativePath = "Films\\" + std::to_string(i % 100) + "\\" + m.Private.OriginalName;
    m.Private.Facts.MIMEType = "video/x-matroska";
    m.Private.Facts.MediaType = "video";
    m.Private.Facts.Container = "matroska";
    m.Private.Facts.VideoCodec = "h264";
    m.Private.Facts.AudioCodec = "aac";
    m.Private.Facts.DurationMS = 5400000;
    m.Private.Facts.Width = 1920;
    m.Private.Facts.Height = 1080;
    m.Private.Size = 4'000'000'000ull;
    m.Private.ModifiedUnixNano = 1'700'000'000'000'000'000;
    m.Private.PendingReview = true;
    m.Private.DetectedUnixMS = 1'700'000'000'000;
  }
  return items;
}

// One catalogue with one root, shared by the benchmarks in order.
struct Shared {
  std::string path = zc::bench::freshDatabasePath("catalogue.sqlite3");
  std::unique_ptr<zc::Catalogue> c;
  std::string root;
  // Zero means the plain listing has not been measured yet; BM_ListIndexedMedia then leaves its
  // counter out.
  double plainListSeconds = 0;
};

// Opens the catalogue on first use. After a failure c stays null, so callers must check it, and
// the next call tries again.
Shared& shared() {
  static Shared s;
  if (!s.c) {
    auto opened = zc::Open(s.path, zc::bench::fixedKey());
    if (!opened.ok()) return s;
    zc::StorageRoot r;
    r.ID = zc::NewID();
    r.Path = "/media/films";
    if (!(*opened)->AddStorageRoot(zb::Context(), r).ok()) return s;
    s.root = r.ID;
    // Set last, so a non-null c also means that the root is stored and its ID known.
    s.c = std::move(*opened);
  }
  return s;
}

// The rows written here stay in the shared database, and the three benchmarks after it depend on
// them. The samples are built before the loop and are not timed.
void BM_ReplaceMediaIndexForRoot(benchmark::State& state) {
  Shared& s = shared();
  if (!s.c) return state.SkipWithError("open");
  const auto items = sampleItems();
  for (auto _ : state) {
    if (!s.c->ReplaceMediaIndexForRoot(zb::Context(), s.root, items).ok()) return state.SkipWithError("replace");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The listing's work on the same rows, reading the sealed bytes without
// opening them.
void BM_ListWithoutUnsealing(benchmark::State& state) {
  Shared& s = shared();
  // A second connection to the shared file, opened beside the one the catalogue holds.
  auto db = zc::sql::Database::Open(s.path, {});
  if (!db.ok()) return state.SkipWithError("open");
  for (auto _ : state) {
    // Timed by hand as well as by the library, because BM_ListIndexedMedia needs this figure. With
    // several iterations the last one is kept.
    auto start = std::chrono::steady_clock::now();
    // The kinds follow the columns by position, with protected as the b at index 2. The last two
    // arguments point at created_ms (3) and id (5), which the ordering uses.
    auto list = zc::bench::listPlain(**db, "storage_root_id, metadata_version, protected, created_ms, updated_ms, id",
                                     "tibiit", "media_index", 3, 5);
    if (!list.ok() || list->size() != static_cast<std::size_t>(kItems)) return state.SkipWithError("list");
    benchmark::DoNotOptimize(list->data());
    s.plainListSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_ListIndexedMedia(benchmark::State& state) {
  Shared& s = shared();
  if (!s.c) return state.SkipWithError("open");
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto list = s.c->ListIndexedMedia(zb::Context());
    if (!list.ok() || list->size() != static_cast<std::size_t>(kItems)) return state.SkipWithError("list");
    benchmark::DoNotOptimize(list->data());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  if (s.plainListSeconds > 0) {
    // For example, 0.30 s against a plain 0.20 s leaves 0.10 s, or 100,000 µs over 100,000 rows: 1
    // µs per row. The value can be negative if the plain listing happened to be slower.
    state.counters["unseal_us_per_row"] = (seconds - s.plainListSeconds) * 1e6 / kItems;
  }
}

// Rows of the sealed record's size inserted as they are, in one
// transaction, into a database with the same schema and settings.
void BM_PlainInsertOneTransaction(benchmark::State& state) {
  Shared& s = shared();
  std::size_t sealedSize = 0;
  {
    auto db = zc::sql::Database::Open(s.path, {});
    if (!db.ok()) return state.SkipWithError("open");
    // The sealed lengths vary with the digits in the names, so an average stands for them.
    // SQLite's avg() gives a float, and the cast drops its fraction. Over an empty table it is
    // NULL, so the index must have been filled first.
    auto row = (*db)->QueryRow(zb::Context(), "SELECT avg(length(protected)) FROM media_index");
    if (!row.ok()) return state.SkipWithError("size");
    sealedSize = static_cast<std::size_t>(row->at(0).type == zc::sql::Type::Float ? row->at(0).f : row->at(0).i);
  }
  auto db = zc::sql::Database::Open(zc::bench::freshDatabasePath("plain.sqlite3"), {});
  if (!db.ok()) return state.SkipWithError("open");
  zb::Context ctx;
  for (const char* stmt : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
    if (!(*db)->Exec(ctx, stmt).ok()) return state.SkipWithError("configure");
  }
  // The tables come from the catalogue's own migration steps, so the plain insert works on the
  // same media_index definition.
  for (const auto& step : zc::migrationSteps()) {
    for (std::string_view stmt : step.statements) {
      if (!(*db)->Exec(ctx, stmt).ok()) return state.SkipWithError("schema");
    }
  }
  const std::string root(32, 'f');
  if (!(*db)->Exec(ctx, "INSERT INTO storage_roots(id, protected, created_ms) VALUES(?, x'00', 1)", {root}).ok()) {
    return state.SkipWithError("root");
  }
  zb::Bytes blob(sealedSize, 0x5a);
  // IDs and tokens are made before the loop, so the timed part holds only database work.
  std::vector<std::string> ids(kItems);
  std::vector<zb::Bytes> tokens(kItems, zb::Bytes(32));
  for (int i = 0; i < kItems; ++i) {
    ids[static_cast<std::size_t>(i)] = zc::NewID();
    // Writes i into the first four bytes, lowest byte first, and leaves the other 28 at zero. For
    // i = 300 (0x12C) the token starts 2C 01 00 00, so each row gets a token of its own.
    for (int b = 0; b < 4; ++b) tokens[static_cast<std::size_t>(i)][static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  }
  for (auto _ : state) {
    auto tx = (*db)->Begin(ctx);
    if (!tx.ok()) return state.SkipWithError("begin");
    // Finds nothing on the first pass, but mirrors a replacement and lets a further iteration
    // insert the same IDs again.
    if (!tx->Exec(ctx, "DELETE FROM media_index WHERE storage_root_id = ?", {root}).ok()) {
      return state.SkipWithError("delete");
    }
    for (int i = 0; i < kItems; ++i) {
      auto r = tx->Exec(ctx,
                        "INSERT INTO media_index(id, storage_root_id, metadata_version, path_token, protected, "
                        "created_ms, updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?)",
                        {ids[static_cast<std::size_t>(i)], root, 1, tokens[static_cast<std::size_t>(i)], blob,
                         std::int64_t{1}, std::int64_t{1}});
      if (!r.ok()) return state.SkipWithError("insert");
    }
    // The commit is inside the timed loop, so the sync that FULL asks for is paid once for all
    // 100,000 rows.
    if (!tx->Commit(ctx).ok()) return state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The order of these four lines matters, as benchmarks run in the order they are registered: the
// first fills the index, the second records the plain time, the third subtracts it, and the last
// takes its blob size from the stored rows. A filter that leaves out the first leaves the others
// without rows.
BENCHMARK(BM_ReplaceMediaIndexForRoot)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWithoutUnsealing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListIndexedMedia)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInsertOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
