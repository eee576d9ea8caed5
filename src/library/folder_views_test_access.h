// Reaches the private folder-view steps of a Service from their tests.
#pragma once

#include <random>
#include <string_view>

#include "base/bytes.h"
#include "catalogue/folder_manifests.h"
#include "library/folder_plan.h"
#include "library/folder_selection.h"
#include "library/service.h"
#include "playback/source.h"

namespace zelvane::library {

// An MP4 that detection and fast concealment both take: an ftyp box, then
// an mdat box of fixed pseudo-random filler.
inline base::Bytes minimalMP4(std::size_t body = 4000) {
  // MP4 box sizes are stored with the most significant byte first, whatever the host's byte order.
  auto be32 = [](std::uint32_t v) {
    return base::Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  // 16 is the whole ftyp box: 4 bytes of size plus the 12 bytes appended next.
  base::Bytes out = be32(16);
  // The explicit length keeps the four trailing zero bytes; without it the view would end at the
  // first one, after 8 characters.
  for (char c : std::string_view("ftypisom\0\0\0\0", 12)) out.push_back(static_cast<std::uint8_t>(c));
  // The size counts its own 8-byte header: the default body of 4000 gives 4008, and a file of 4024
  // bytes in all. It must fit in 32 bits.
  base::Bytes mdat = be32(static_cast<std::uint32_t>(8 + body));
  for (char c : std::string_view("mdat")) mdat.push_back(static_cast<std::uint8_t>(c));
  // The standard fixes this generator's sequence, so a given seed and body size yield the same
  // bytes on each run and platform.
  std::mt19937 gen(9);
  out.insert(out.end(), mdat.begin(), mdat.end());
  for (std::size_t i = 0; i < body; ++i) out.push_back(static_cast<std::uint8_t>(gen()));
  return out;
}

// Static forwarders only, with no state of their own. Those for steps ending in Locked take mu
// first, so a test must not already hold it when calling them.
struct folderViewsTestAccess {
  static base::Result<folderPlan> plan(Service& s, const base::Context& ctx, std::string_view path,
                                       const std::vector<std::string>& exclusions, std::string_view mode) {
    return s.planFolderWithExclusions(ctx, path, exclusions, mode);
  }
  // Takes no lock here, because activateFolderSelection acquires mu itself.
  static base::Result<FolderSelectionResolution> activate(Service& s, const base::Context& ctx,
                                                          const std::vector<std::string>& folders,
                                                          std::string_view taskID = "") {
    return s.activateFolderSelection(ctx, folders, taskID);
  }
  static void setStableDelay(Service& s, std::chrono::nanoseconds d) { s.stableDelay = d; }
  // The open catalogue, and the main lock to hold around its use.
  static std::shared_ptr<catalogue::Catalogue> catalogue(Service& s) {
    // Guards only the reading of the pointer and is released on return. The shared_ptr keeps the
    // catalogue object alive, but not the lock.
    base::MutexLock held(s.mu);
    return s.catalogue;
  }
  // The annotation tells Clang's thread-safety analysis that locking this result is locking s.mu.
  static base::Mutex& mu(Service& s) RETURN_CAPABILITY(s.mu) { return s.mu; }
  static base::Status associateSubtitles(Service& s, const base::Context& ctx, catalogue::FolderRecord& record) {
    base::MutexLock held(s.mu);
    return s.associateFolderSubtitlesLocked(ctx, record);
  }
  static base::Result<playback::MediaSource> openFast(Service& s, const base::Context& ctx,
                                                      const catalogue::Asset& asset) {
    // Covers the opening only; the returned source is used after mu is released.
    base::MutexLock held(s.mu);
    return s.openRemoteFastLocked(ctx, asset);
  }
  static base::Result<playback::MediaSource> openSecure(Service& s, const base::Context& ctx,
                                                        const catalogue::Asset& asset) {
    base::MutexLock held(s.mu);
    return s.openRemoteSecureLocked(ctx, asset);
  }
};

}  // namespace zelvane::library
