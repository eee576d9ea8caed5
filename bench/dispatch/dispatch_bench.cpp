// What the page's single entry adds to a call: SearchAssets for one page of
// 500 views through invokeLocalisedAction (request decoding, the gate, the
// call, the result's shaping and the reply's text), beside the same call
// made directly plus the encoding of its result, in the same run. The
// counter "ratio" is the dispatch's time over the direct time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/testing/fake_window_host.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/search.h"
#include "library/test_support.h"

namespace za = zelvane::app;
namespace zl = zelvane::library;
namespace zc = zelvane::catalogue;
namespace zb = zelvane::base;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "dispatch bench set-up failed: %s\n", what.c_str());
  std::exit(1);
}

// Scratch library shared by the three benchmarks. The host is declared ahead of the app that is
// constructed with it, so it is also destroyed after it.
struct World {
  std::filesystem::path dir;
  za::testing::FakeWindowHost host;
  std::unique_ptr<za::App> app;

  World() {
    // The process id keeps concurrent runs in separate folders. Clearing the path first means a
    // folder left by an earlier process with the same id can't leak into this one.
    dir = std::filesystem::temp_directory_path() / ("zelvane-dispatch-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    za::AppOptions o;
    o.dataDir = (dir / "data").string();
    o.service = zl::testServiceOptions();
    o.watchSession = false;
    app = std::make_unique<za::App>(host, std::move(o));
    app->startup(zb::Context());
    if (auto st = app->CreateProfile(zl::kTestPassword, (dir / "r.zlvrecovery").string()); !st.ok()) {
      fail(st.error().Text());
    }
    auto cat = zl::ServiceTestAccess::catalogue(*app->service());
    zb::Context ctx;
    zc::StorageRoot root;
    root.ID = zc::NewID();
    root.Path = (dir / "root").string();
    if (!cat->AddStorageRoot(ctx, root).ok()) fail("root");
    // The index holds 2,000 items and a request asks for 500, so each search has to pick a quarter
    // of them rather than return the lot.
    std::vector<zc::IndexedMedia> items(2000);
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto& m = items[i];
      m.ID = zc::NewID();
      m.StorageRootID = root.ID;
      // Creation times are one millisecond apart and the names carry the index, so no two items
      // tie on either; item 7 becomes "Walks/Evening walk 7.mp4".
      m.CreatedUnixMS = 1'700'000'000'000 + static_cast<std::int64_t>(i);
      m.Private.Version = 1;
      m.Private.Kind = "unprotected";
      m.Private.OriginalName = "Evening walk " + std::to_string(i) + ".mp4";
      m.Private.RelativePath = "Walks/" + m.Private.OriginalName;
      m.Private.Facts.MIMEType = "video/mp4";
      m.Private.Facts.MediaType = "video";
      m.Private.Facts.DurationMS = 60'000;
      m.Private.Facts.Width = 1920;
      m.Private.Facts.Height = 1080;
      m.Private.Size = 50'000'000;
    }
    if (auto st = cat->ReplaceMediaIndexForRoot(ctx, root.ID, items); !st.ok()) fail(st.error().Text());
  }
  ~World() {
    // Shut down and destroy the app before deleting the folder its data lives in. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    app->shutdown(zb::Context());
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on first use, closed by main before static destruction begins.
std::unique_ptr<World>& built() {
  static std::unique_ptr<World> w;
  return w;
}
World& world() {
  if (!built()) built() = std::make_unique<World>();
  return *built();
}

// Must ask for the same page as direct() below, name order and limit 500; change one without the
// other and the ratio compares different work.
constexpr const char* kRequest = R"({"method":"SearchAssets","args":[{"version":1,"sortField":"name","limit":500}]})";

// The world is fetched before the loop, so its set-up isn't timed.
void BM_Dispatch(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::string text = kRequest;
    std::string reply = w.app->invokeLocalisedAction(text);
    benchmark::DoNotOptimize(reply.data());
  }
}

// Goes on to serialise the result, so that both paths end with JSON text.
std::string direct(za::App& app) {
  zl::SearchRequest request;
  request.SortField = "name";
  request.Limit = 500;
  auto got = app.service()->SearchAssets(app.context(), request);
  if (!got.ok()) fail(got.error().Text());
  nlohmann::ordered_json j = *got;
  return j.dump();
}

void BM_Direct(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::string out = direct(*w.app);
    benchmark::DoNotOptimize(out.data());
  }
}

// Both in one loop, alternating, so load on the machine falls on both.
void BM_Ratio(benchmark::State& state) {
  auto& w = world();
  double viaDispatch = 0, viaDirect = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string text = kRequest;
    std::string reply = w.app->invokeLocalisedAction(text);
    // One reading ends the dispatch span and starts the direct one. The error check comes after
    // t2, so scanning the reply counts towards neither.
    auto t1 = std::chrono::steady_clock::now();
    std::string out = direct(*w.app);
    auto t2 = std::chrono::steady_clock::now();
    if (reply.find("\"error\"") != std::string::npos) {
      state.SkipWithError(reply.c_str());
      return;
    }
    viaDispatch += std::chrono::duration<double>(t1 - t0).count();
    viaDirect += std::chrono::duration<double>(t2 - t1).count();
  }
  // Divides the summed times, not the average of per-iteration ratios: 60 ms against 40 ms in
  // total gives 1.5. A zero direct time reports 0 instead of dividing.
  state.counters["ratio"] = viaDirect > 0 ? viaDispatch / viaDirect : 0;
}

}  // namespace

BENCHMARK(BM_Dispatch)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(30);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Resetting is harmless when a filter selected no benchmark and the world was never built.
  built().reset();
  return 0;
}
