// The window reopens where it was: size, position and the maximised state,
// kept in "window-placement-v1.json" in the application data folder. At
// start the saved placement is fitted to the monitors attached now; while
// the window is open a monitor writes it once the window has rested for
// 750 ms; at shutdown it is written once more.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/window_host.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"

namespace zelvane::app {

inline constexpr std::int64_t kMinWindowWidth = 960;
inline constexpr std::int64_t kMinWindowHeight = 680;
inline constexpr std::int64_t kDefaultWindowWidth = 1240;
inline constexpr std::int64_t kDefaultWindowHeight = 820;
inline constexpr std::int64_t kWindowPlacementVersion = 1;
inline constexpr std::chrono::milliseconds kPlacementTick{250};
inline constexpr std::chrono::milliseconds kPlacementSettle{750};
inline constexpr const char* kWindowPlacementFileName = "window-placement-v1.json";

struct windowPlacement {
  std::int64_t Version = 0;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool Maximised = false;
  bool operator==(const windowPlacement&) const = default;
};

// 1240 by 820 at (0, 0), not maximised: the placement when the file's
// folder is unknown.
windowPlacement defaultWindowPlacement();

struct workArea {
  std::int64_t Left = 0;
  std::int64_t Top = 0;
  std::int64_t Right = 0;  // exclusive
  std::int64_t Bottom = 0;  // exclusive
  bool Primary = false;
};

// The application data folder's "window-placement-v1.json".
base::Result<std::string> windowPlacementFile();

// The six keys in order, two-space indent, no newline after the brace.
std::string encodeWindowPlacement(const windowPlacement& p);
// Any JSON object: unknown keys ignored, missing ones zero; a wrong type,
// a fraction or text that is no JSON object gives nothing.
std::optional<windowPlacement> decodeWindowPlacement(std::string_view text);

// The decoded file, or the all-zero record (which recovery replaces).
windowPlacement loadWindowPlacement(const std::string& path);

// Valid: version 1, at least 960 by 680, and every field within 32 bits
// (a larger value could not be a window and would overflow the overlap
// arithmetic).
bool validWindowPlacement(const windowPlacement& p);

// The placement fitted to the work areas: never off-screen, never below
// the minimum size.
windowPlacement recoverWindowPlacement(windowPlacement p, std::vector<workArea> areas);

// Atomic: a temporary ".window-placement-...tmp" (0600, fsync) renamed over
// the file, then the folder fsynced; the folder is created 0700.
base::Status writeWindowPlacement(const std::string& path, const windowPlacement& p);

// The placement's life with an open window: applied on page ready,
// watched, written when it rests and at shutdown.
class WindowPlacementKeeper {
public:
  // An empty path: nothing is watched or saved.
  WindowPlacementKeeper(WindowHost& host, windowPlacement initial, std::string path,
                        const base::Clock* clock = nullptr);
  ~WindowPlacementKeeper();
  WindowPlacementKeeper(const WindowPlacementKeeper&) = delete;
  WindowPlacementKeeper& operator=(const WindowPlacementKeeper&) = delete;

  // The page is ready: size, position, maximise, show; then one monitor
  // (a reload cancels the one before, so only one ever writes).
  void domReady(const base::Context& ctx) EXCLUDES(windowMu);
  // Shutdown: ends the monitor, then writes the current placement (or the
  // stored one while minimised or fullscreen). The result is not reported.
  void saveWindowPlacement() EXCLUDES(windowMu);

  // Not available while minimised or fullscreen, or below the minimum.
  std::optional<windowPlacement> currentWindowPlacement() EXCLUDES(windowMu);
  windowPlacement stored() EXCLUDES(windowMu);

  // The monitor's state between ticks, and one tick at a time (the loop
  // ticks every 250 ms; tests call tick with their own times).
  struct MonitorState {
    windowPlacement candidate;
    windowPlacement written;
    base::SteadyTime changed;
  };
  MonitorState startMonitor(base::SteadyTime now) EXCLUDES(windowMu);
  void tick(MonitorState& state, base::SteadyTime now) EXCLUDES(windowMu);

private:
  void monitorWindowPlacement(base::Context ctx);

  WindowHost& host;
  const base::Clock& clock;
  const std::string windowPlacementPath;
  base::Mutex windowMu;
  windowPlacement placement GUARDED_BY(windowMu);
  base::CancelFunc windowCancel GUARDED_BY(windowMu);
  std::jthread monitor GUARDED_BY(windowMu);
};

}  // namespace zelvane::app
