// The storage monitor: probes where every storage root is now, at once when
// the mount table changes and otherwise slower while nothing changes and a
// root stays away, and keeps one change watcher per available root; a
// change inside a root reconciles that root. Both tell the page that its
// storage view is stale.
#include "app/storage_monitor.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/events.h"
#include "base/fs.h"
#include "library/reconcile.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "platform/mount_watch.h"
#include "platform/storage_watch.h"

namespace zelvane::app {

std::map<std::string, std::string> storageLocationSnapshot(const std::vector<library::FolderView>& views) {
  std::map<std::string, std::string> out;
  for (const auto& v : views) {
    std::string path = v.CurrentPath.empty() ? "" : base::CleanPOSIX(v.CurrentPath);
    out[v.ID] = fmt::format("{}|{}|{}|{}", path, v.AvailabilityReason, v.DriveAvailable, v.FolderAvailable);
  }
  return out;
}

std::chrono::nanoseconds nextStorageProbeInterval(std::chrono::nanoseconds interval, bool changed, bool hadPrevious,
                                                  int unavailable) {
  if (changed || !hadPrevious || unavailable == 0) return kStorageProbeInterval;
  std::chrono::nanoseconds doubled = std::max<std::chrono::nanoseconds>(interval, kStorageProbeInterval) * 2;
  return std::min<std::chrono::nanoseconds>(doubled, kStorageProbeLongest);
}

void App::startStorageMonitor() {
  auto svc = service();
  if (!svc || !ctx_.load()) return;
  if (storageMonitorStarted.exchange(true)) return;
  StorageMonitorHooks hooks = opts.storageMonitor;
  if (!hooks.probe) {
    hooks.probe = [svc](const base::Context& c) { return svc->ProbeStorageLocations(c); };
  }
  if (!hooks.reconcile) {
    // A watcher needs only whether the root's reconciliation succeeded.
    hooks.reconcile = [svc](const base::Context& c, const std::string& id) -> base::Status {
      if (base::Error err = svc->ReconcileStorageRoot(c, id).err) return err;
      return base::Ok();
    };
  }
  if (!hooks.watch) {
    hooks.watch = [](const base::Context& c, const std::string& path) { return platform::Watch(c, path); };
  }
  if (!hooks.watchMounts) {
    hooks.watchMounts = [](const base::Context& c, const std::function<void()>& changed) {
      return platform::WatchMounts(c, changed);
    };
  }
  if (!hooks.wait) {
    hooks.wait = [this](const base::Context& c, std::chrono::nanoseconds d) { return waitForProbeRequest(c, d); };
  }
  auto [monitorCtx, cancel] = base::WithCancel(context());
  std::jthread monitor([this, hooks, c = monitorCtx] { monitorStorage(c, hooks); });
  base::MutexLock held(storageWatchMu);
  storageMonitorCancel = cancel;
  storageMonitor = std::move(monitor);
}

void App::stopStorageMonitor() {
  std::jthread monitor;
  {
    base::MutexLock held(storageWatchMu);
    if (storageMonitorCancel) storageMonitorCancel();
    monitor = std::move(storageMonitor);
  }
  {
    // The monitor's wait ends on this, not on the context: the context has
    // no wake-up of its own. Taking probeMu orders the wake after a waiter
    // that already saw the context running.
    base::MutexLock held(probeMu);
  }
  probeCv.NotifyAll();
  if (monitor.joinable()) monitor.join();
}

void App::requestStorageProbe() {
  {
    base::MutexLock held(probeMu);
    // One request waits at most; a second one adds nothing.
    probeRequested = true;
  }
  probeCv.NotifyAll();
}

bool App::waitForProbeRequest(const base::Context& ctx, std::chrono::nanoseconds interval) {
  auto until = std::chrono::steady_clock::now() + interval;
  base::MutexLock held(probeMu);
  // Woken by a probe request, and by stopStorageMonitor, which is the only
  // way the monitor's context ends.
  while (!probeRequested && !ctx.Done()) {
    if (!probeCv.WaitUntil(probeMu, until) && !probeRequested) return false;
  }
  bool requested = probeRequested;
  probeRequested = false;
  return requested;
}

void App::monitorStorage(const base::Context& ctx, const StorageMonitorHooks& hooks) {
  // A drive plugged in or pulled out changes the mount table: the probe
  // runs then, and the periodic one stays for what the table never shows
  // (a network share that stops answering). Ends with the monitor.
  std::jthread mounts([this, &ctx, &hooks] {
    base::Status st = hooks.watchMounts(ctx, [this] { requestStorageProbe(); });
    if (!st.ok() && !ctx.Done()) {
      recordDiagnostic("Library", "StorageWatchUnavailable", {{"source", "mountinfo"}});
    }
  });
  std::chrono::nanoseconds interval = kStorageProbeInterval;
  std::optional<std::map<std::string, std::string>> previous;
  while (!ctx.Done()) {
    auto svc = service();
    if (svc && svc->SessionUnlocked() && !sessionLocked.load()) {
      auto views = hooks.probe(ctx);
      if (views.ok()) {
        syncStorageWatchers(ctx, *views, hooks);
        auto snapshot = storageLocationSnapshot(*views);
        bool changed = previous && *previous != snapshot;
        if (changed && runtimeReady.load()) {
          emitWhenReady(events::kStorageLibraryChanged, R"({"source":"storage-location-reconciliation"})");
        }
        int unavailable = static_cast<int>(
            std::count_if(views->begin(), views->end(), [](const library::FolderView& v) { return !v.FolderAvailable; }));
        interval = nextStorageProbeInterval(interval, changed, previous.has_value(), unavailable);
        previous = std::move(snapshot);
      }
    } else {
      syncStorageWatchers(ctx, {}, hooks);
      interval = kStorageProbeInterval;
      previous.reset();
    }
    if (hooks.wait(ctx, interval)) interval = kStorageProbeInterval;
  }
  syncStorageWatchers(ctx, {}, hooks);
}

void App::syncStorageWatchers(const base::Context& ctx, const std::vector<library::FolderView>& views,
                              const StorageMonitorHooks& hooks) {
  std::map<std::string, std::string> wanted;
  for (const auto& v : views) {
    if (v.FolderAvailable && !v.CurrentPath.empty()) wanted[v.ID] = base::CleanPOSIX(v.CurrentPath);
  }
  std::vector<std::jthread> stopped;
  {
    base::MutexLock held(storageWatchMu);
    for (auto it = storageWatchers.begin(); it != storageWatchers.end();) {
      auto w = wanted.find(it->first);
      if (w == wanted.end() || w->second != it->second.path) {
        it->second.cancel();
        stopped.push_back(std::move(it->second.thread));
        it = storageWatchers.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [id, path] : wanted) {
      if (storageWatchers.count(id)) continue;
      auto [watchCtx, cancel] = base::WithCancel(ctx);
      storageWatcher w{path, cancel, {}};
      w.thread = std::jthread([this, hooks, c = watchCtx, id = id, path = path] { watchStorageRoot(c, id, path, hooks); });
      storageWatchers.emplace(id, std::move(w));
    }
  }
  // Joined outside the lock: a watcher may be in the library's hands.
  stopped.clear();
}

void App::watchStorageRoot(const base::Context& ctx, const std::string& rootID, const std::string& path,
                           const StorageMonitorHooks& hooks) {
  while (!ctx.Done()) {
    auto st = hooks.watch(ctx, path);
    if (ctx.Done()) return;
    if (!st.ok()) {
      if (st.error() == platform::ErrWatchLimit) {
        // Rewalking would fail again: the monitor's probes look after this
        // root until a sync starts a new watcher.
        recordDiagnostic("Library", "StorageWatchUnavailable", {{"rootId", rootID}, {"source", "inotify"}});
        ctx.WaitFor(std::chrono::hours(24 * 365));
        return;
      }
      if (ctx.WaitFor(kWatchRetryDelay)) return;
      continue;
    }
    recordDiagnostic("Library", "StorageEventReceived", {{"rootId", rootID}, {"source", "inotify"}});
    if (ctx.WaitFor(kWatchSettleDelay)) return;
    if (!hooks.reconcile(ctx, rootID).ok() || !runtimeReady.load()) continue;
    emitWhenReady(events::kStorageLibraryChanged, nlohmann::json{{"rootId", rootID}}.dump());
  }
}

}  // namespace zelvane::app
