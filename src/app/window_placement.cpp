/*
 * Converts a window placement to and from JSON, fits it to the work areas at hand, and keeps the
 * file up to date while the window is open. A file that can't be read or decoded becomes the
 * all-zero record, whose version 0 fails validation, so recovery replaces it with the default. The
 * keeper applies the placement when the page is ready, then a monitor thread polls the host and
 * writes bounds that have come to rest. The mutex guards the placement, the cancel function and
 * the thread handle; handles are moved out under it and joined after its release, because the
 * monitor locks it too.
 */
#include "app/window_placement.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/folders.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"

namespace zelvane::app {

namespace {

// With sizes below 2^31, an overlap is at most that wide and that high, so its area stays below
// 2^62 and fits in 64 bits.
constexpr std::int64_t kLimit = std::int64_t{1} << 31;

bool within32(std::int64_t v) { return v > -kLimit && v < kLimit; }

}  // namespace

windowPlacement defaultWindowPlacement() {
  return windowPlacement{kWindowPlacementVersion, 0, 0, kDefaultWindowWidth, kDefaultWindowHeight, false};
}

base::Result<std::string> windowPlacementFile() {
  auto folder = ApplicationDataFolder();
  if (!folder.ok()) return folder.error();
  return base::JoinPath(*folder, kWindowPlacementFileName);
}

std::string encodeWindowPlacement(const windowPlacement& p) {
  return base::Sprintf("{\n  \"version\": %d,\n  \"x\": %d,\n  \"y\": %d,\n  \"width\": %d,\n  \"height\": %d,\n"
                       "  \"maximised\": %v\n}",
                       p.Version, p.X, p.Y, p.Width, p.Height, p.Maximised);
}

std::optional<windowPlacement> decodeWindowPlacement(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so falls out at the next check.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  windowPlacement p;
  // Returns false only for a value of the wrong kind. A missing or null key returns true and
  // leaves the field at zero.
  auto integer = [&](const char* key, std::int64_t& out) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (it->is_number_integer()) {
      // Converting an unsigned value above the signed maximum would wrap: 18446744073709551615
      // would turn into -1 and pass as a coordinate.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
      out = it->get<std::int64_t>();
      return true;
    }
    return false;
  };
  if (!integer("version", p.Version) || !integer("x", p.X) || !integer("y", p.Y) || !integer("width", p.Width) ||
      !integer("height", p.Height)) {
    return std::nullopt;
  }
  if (const auto it = j.find("maximised"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    p.Maximised = it->get<bool>();
  }
  return p;
}

windowPlacement loadWindowPlacement(const std::string& path) {
  // The file is a few lines; the bound only keeps a stray large file out
  // of memory.
  auto bytes = base::ReadFileBounded(path, 1u << 20);
  if (!bytes.ok()) return windowPlacement{};
  return decodeWindowPlacement(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
      .value_or(windowPlacement{});
}

bool validWindowPlacement(const windowPlacement& p) {
  return p.Version == kWindowPlacementVersion && p.Width >= kMinWindowWidth && p.Height >= kMinWindowHeight &&
         within32(p.X) && within32(p.Y) && p.Width < kLimit && p.Height < kLimit;
}

// A valid placement goes to the area it overlaps most. An invalid one, or one that touches no
// area, is centred on the primary area; the invalid one also loses its size and maximised flag to
// the default.
windowPlacement recoverWindowPlacement(windowPlacement p, std::vector<workArea> areas) {
  const bool valid = validWindowPlacement(p);
  if (!valid) p = defaultWindowPlacement();
  if (areas.empty()) areas.push_back(workArea{0, 0, kDefaultWindowWidth, kDefaultWindowHeight, true});
  const workArea* chosen = nullptr;
  if (valid) {
    std::int64_t best = 0;
    for (const workArea& a : areas) {
      // For a 1000 by 700 window at (1500, 600) on an area of 1920 by 1040, w is 1920 - 1500 = 420
      // and h is 1040 - 600 = 440. A negative w or h means the two don't meet; both must be
      // tested, as two negatives would multiply to a positive area.
      const std::int64_t w = std::min(a.Right, p.X + p.Width) - std::max(a.Left, p.X);
      const std::int64_t h = std::min(a.Bottom, p.Y + p.Height) - std::max(a.Top, p.Y);
      const std::int64_t overlap = (w >= 1 && h >= 1) ? w * h : 0;
      // The strict comparison lets the first area win a tie and leaves chosen null when nothing
      // overlaps.
      if (overlap > best) {
        best = overlap;
        chosen = &a;
      }
    }
  }
  if (chosen == nullptr) {
    chosen = &areas.front();
    for (const workArea& a : areas) {
      if (a.Primary) {
        chosen = &a;
        break;
      }
    }
    // A 1240 by 820 window on 1920 by 1040 lands at (340, 110). A window larger than the area gets
    // a position before its edge here, which the clamp below corrects.
    p.X = chosen->Left + (chosen->Right - chosen->Left - p.Width) / 2;
    p.Y = chosen->Top + (chosen->Bottom - chosen->Top - p.Height) / 2;
  }
  const workArea& a = *chosen;
  // The size is settled before the position, because the clamp depends on it. The minimum wins
  // over the area: one 800 wide still gives 960.
  if (p.Width > a.Right - a.Left) p.Width = std::max(a.Right - a.Left, kMinWindowWidth);
  if (p.Height > a.Bottom - a.Top) p.Height = std::max(a.Bottom - a.Top, kMinWindowHeight);
  // The inner max covers a window wider than its area, where Right - Width lies left of Left; the
  // window then starts at Left and runs over the far edge.
  p.X = std::min(std::max(p.X, a.Left), std::max(a.Left, a.Right - p.Width));
  p.Y = std::min(std::max(p.Y, a.Top), std::max(a.Top, a.Bottom - p.Height));
  p.Version = kWindowPlacementVersion;
  return p;
}

namespace {

// The placement file's temporaries (names of exactly that shape) in its
// folder.
void removeStaleWindowPlacementTemporaries(const std::string& path) {
  const std::string prefix = "." + base::BaseName(path) + ".";
  auto names = base::ListDir(base::DirName(path));
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    // 16 digits and the 4 characters of ".tmp" fix the length, so the substring below is exactly
    // the part between prefix and suffix.
    if (name.size() != prefix.size() + 16 + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const std::string_view hex = std::string_view(name).substr(prefix.size(), 16);
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    (void)base::RemoveIfExists(base::JoinPath(base::DirName(path), name));
  }
}

}  // namespace

base::Status writeWindowPlacement(const std::string& path, const windowPlacement& p) {
  if (path.empty()) return base::NewError("window placement path is unavailable");
  // The folder comes first, since both the clean-up and the atomic write work inside it.
  if (auto made = base::MakeDirs(base::DirName(path), 0700); !made.ok()) return made;
  // One instance writes the folder's placement, one write at a time: a
  // temporary found here was left by a run that ended mid-write.
  removeStaleWindowPlacementTemporaries(path);
  const std::string text = encodeWindowPlacement(p);
  return base::WriteFileAtomic(path, base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               0600);
}

// The host and the clock are held by reference, so both must outlive the keeper.
WindowPlacementKeeper::WindowPlacementKeeper(WindowHost& h, windowPlacement initial, std::string path,
                                             const base::Clock* c)
    : host(h), clock(c != nullptr ? *c : base::SystemClock()), windowPlacementPath(std::move(path)),
      placement(initial) {}

WindowPlacementKeeper::~WindowPlacementKeeper() {
  // Declared outside the locked block so that its destructor joins after the mutex is released.
  // Joining under the lock could hang, as the monitor may be waiting for it in stored().
  std::jthread old;
  {
    base::MutexLock lock(windowMu);
    if (windowCancel) windowCancel();
    old = std::move(monitor);
  }
}

windowPlacement WindowPlacementKeeper::stored() {
  base::MutexLock lock(windowMu);
  return placement;
}

void WindowPlacementKeeper::domReady(const base::Context& ctx) {
  const windowPlacement p = stored();
  host.setSize(p.Width, p.Height);
  host.setPosition(p.X, p.Y);
  if (p.Maximised) host.maximise();
  host.show();
  if (windowPlacementPath.empty()) return;
  // Derived from the page's context, so the monitor stops when the window ends as well as when the
  // keeper cancels it.
  auto [monitorCtx, cancel] = base::WithCancel(ctx);
  std::jthread previous;
  {
    base::MutexLock lock(windowMu);
    if (windowCancel) windowCancel();
    windowCancel = cancel;
    previous = std::move(monitor);
  }
  // The monitor of an earlier page ends before the new one starts, so one
  // writes at a time.
  if (previous.joinable()) previous.join();
  base::MutexLock lock(windowMu);
  monitor = std::jthread([this, c = monitorCtx] { monitorWindowPlacement(c); });
}

std::optional<windowPlacement> WindowPlacementKeeper::currentWindowPlacement() {
  auto g = host.geometry();
  if (!g.ok() || g->fullscreen || g->minimised) return std::nullopt;
  // A maximised window reports the bounds it fills, so the stored ones are kept with the flag,
  // ready for when it is restored.
  if (g->maximised) {
    windowPlacement p = stored();
    p.Maximised = true;
    return p;
  }
  if (g->width < kMinWindowWidth || g->height < kMinWindowHeight) return std::nullopt;
  return windowPlacement{kWindowPlacementVersion, g->x, g->y, g->width, g->height, false};
}

// Candidate and written both start as the stored placement, so a window that never moves causes no
// write.
WindowPlacementKeeper::MonitorState WindowPlacementKeeper::startMonitor(base::SteadyTime now) {
  const windowPlacement p = stored();
  return MonitorState{p, p, now};
}

void WindowPlacementKeeper::tick(MonitorState& state, base::SteadyTime now) {
  const auto current = currentWindowPlacement();
  if (!current) return;
  // Each change restarts the wait, so a window being dragged is not written until it has been
  // still for the settle time.
  if (*current != state.candidate) {
    state.candidate = *current;
    state.changed = now;
    return;
  }
  if (*current == state.written || now - state.changed < kPlacementSettle) return;
  (void)writeWindowPlacement(windowPlacementPath, *current);
  {
    base::MutexLock lock(windowMu);
    placement = *current;
  }
  state.written = *current;
}

void WindowPlacementKeeper::monitorWindowPlacement(base::Context ctx) {
  MonitorState state = startMonitor(clock.SteadyNow());
  while (!ctx.WaitFor(kPlacementTick)) tick(state, clock.SteadyNow());
}

// The monitor is joined before the write, so the two never write at once. This also works without
// an earlier domReady and when called again, since the cancel function and the thread are tested
// first.
void WindowPlacementKeeper::saveWindowPlacement() {
  std::jthread old;
  {
    base::MutexLock lock(windowMu);
    if (windowCancel) windowCancel();
    windowCancel = nullptr;
    old = std::move(monitor);
  }
  if (old.joinable()) old.join();
  if (windowPlacementPath.empty()) return;
  const windowPlacement p = currentWindowPlacement().value_or(stored());
  (void)writeWindowPlacement(windowPlacementPath, p);
}

}  // namespace zelvane::app
