/*
 * Turns a path, or the whole mount table, into volume identities. Both entry points read the
 * mounts below the same system prefix, drop the hidden ones and build ids through one helper, so a
 * volume found by path and the same volume in the list compare equal. ForPath resolves the path,
 * picks its mount and then works out the relative part; MountedVolumes groups the mounts by device
 * and folder. An Examiner keeps only the prefix, and each call reads the mounts anew.
 */
#include "rootid/rootid.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/volume.h"

namespace zelvane::rootid {
namespace {

using platform::MountEntry;
using platform::VolumeFacts;

const char* kindName(platform::DeviceKind k) {
  switch (k) {
    case platform::DeviceKind::Removable: return "removable";
    case platform::DeviceKind::Fixed: return "fixed";
    case platform::DeviceKind::Network: return "network";
    case platform::DeviceKind::Other: return "other";
  }
  return "other";
}

// VolumeRelative stays empty here; ForPath fills it in afterwards. With neither a UUID nor a
// network source, both ids stay empty.
Identity identityOf(const VolumeFacts& v, const std::string& mountPoint) {
  Identity id;
  const std::string uuid = base::SimpleLower(base::TrimSpace(v.uuid));
  const std::string type = base::SimpleLower(base::TrimSpace(v.fsType));
  if (!uuid.empty()) {
    id.VolumeID = std::string(kVolumeIDPrefix) + uuid;
    id.VolumeSerialID = std::string(kVolumeSerialPrefix) + uuid + ":" + type;
  } else if (v.network) {
    // The source is trimmed but keeps its case, unlike the UUID and the type.
    id.VolumeSerialID = std::string(kVolumeSerialPrefix) + std::string(base::TrimSpace(v.mount.source)) + ":" + type;
    id.VolumeID = id.VolumeSerialID;
  }
  id.VolumeLabel = std::string(base::TrimSpace(v.label));
  id.VolumeCapacity = v.capacity;
  id.DriveKind = kindName(v.kind);
  id.MountPoint = mountPoint;
  return id;
}

// The mounts a path can reach: of several on one mount point the last
// hides the others.
std::vector<MountEntry> visible(const std::vector<MountEntry>& all) {
  // The first pass notes the last index of each mount point, the second keeps just those entries
  // in table order: for "/", "/a", "/a" entries 0 and 2 remain.
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < all.size(); ++i) last[all[i].mountPoint] = i;
  std::vector<MountEntry> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (last[all[i].mountPoint] == i) out.push_back(all[i]);
  }
  return out;
}

// The character after the prefix must be a slash, so "/mnt/nas" holds "/mnt/nas/x" but not
// "/mnt/nas2". "/" needs its own case because it already ends in the slash.
bool underMount(const std::string& path, const std::string& mp) {
  if (mp == "/") return true;
  return path == mp || (path.starts_with(mp) && path.size() > mp.size() && path[mp.size()] == '/');
}

// A first sieve on the table entry alone: a tmpfs whose source is "tmpfs" fails it. Passing is not
// enough for MountedVolumes, which still asks Describe.
bool mayBeVolume(const MountEntry& m) {
  return platform::IsNetworkFileSystem(m.fsType) || m.source.starts_with("/");
}

// Bind mounts of the same file system and folder are one volume: the one
// with the smallest mount point (byte order) stands for all.
using BindKey = std::tuple<unsigned, unsigned, std::string>;
BindKey bindKey(const MountEntry& m) { return {m.major, m.minor, m.root}; }

// Starts from m's own mount point, so there is a result even when no other mount shares the key.
std::string representative(const std::vector<MountEntry>& mounts, const MountEntry& m) {
  std::string best = m.mountPoint;
  for (const MountEntry& o : mounts) {
    if (bindKey(o) == bindKey(m) && mayBeVolume(o) && o.mountPoint < best) best = o.mountPoint;
  }
  return best;
}

}  // namespace

Examiner::Examiner(std::string root) : systemRoot(std::move(root)) {}

base::Result<Identity> Examiner::ForPath(const std::string& path) const {
  // Never resolved against the working folder.
  if (path.empty() || path.front() != '/') return ErrPathNotAbsolute;
  const std::string abs = base::CleanPOSIX(path);
  platform::VolumeSystem sys(systemRoot);
  auto all = sys.Mounts();
  if (!all.ok()) return base::Errorf("root identity: volume information: %w", all.error());
  auto real = sys.RealPath(abs);
  if (!real.ok()) return base::Errorf("root identity: volume information: %w", real.error());

  const std::vector<MountEntry> mounts = visible(*all);
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    // Two mounts that hold the same path and have equally long mount points would be on the same
    // point, and visible() left one of those, so no tie can arise.
    if (underMount(*real, m.mountPoint) && (!best || m.mountPoint.size() > best->mountPoint.size())) best = &m;
  }
  if (!best) return base::NewError("root identity: path has no volume");

  const VolumeFacts facts = sys.Describe(*best);
  const std::string mountPoint =
      (facts.blockBacked || facts.network) ? representative(mounts, *best) : best->mountPoint;
  Identity id = identityOf(facts, mountPoint);

  // Cut at the mount the real path runs through, not at the representative: "/srv/bind/etc" on a
  // bind mount of "/" reports "/" as its mount point, yet "etc" comes from removing "/srv/bind".
  std::string rel = best->mountPoint == "/" ? real->substr(1) : real->substr(best->mountPoint.size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty()) {
    id.VolumeRelative = ".";
  } else {
    // Each name on disk must be one the canonical form can carry: read as
    // a whole, a "\" inside a name would become a separator.
    std::size_t start = 0;
    // first marks the top-level name, which has a stricter rule: "C:x" is refused there but
    // accepted inside a folder.
    for (bool first = true;; first = false) {
      const std::size_t slash = rel.find('/', start);
      const std::size_t len = slash == std::string::npos ? std::string::npos : slash - start;
      const std::string_view name = std::string_view(rel).substr(start, len);
      if (auto s = paths::CheckName(name, first); !s.ok()) {
        return base::Errorf("root identity: volume relative path: %w", s.error());
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    auto canonical = paths::CanonicalRelative(rel);
    if (!canonical.ok()) return base::Errorf("root identity: volume relative path: %w", canonical.error());
    id.VolumeRelative = *canonical;
  }
  return id;
}

base::Result<std::vector<Volume>> Examiner::MountedVolumes() const {
  platform::VolumeSystem sys(systemRoot);
  auto all = sys.Mounts();
  if (!all.ok()) return base::Errorf("root identity: enumerate logical drives: %w", all.error());
  const std::vector<MountEntry> mounts = visible(*all);

  std::map<BindKey, Volume> byKey;
  for (const MountEntry& m : mounts) {
    if (!mayBeVolume(m)) continue;
    const BindKey key = bindKey(m);
    auto found = byKey.find(key);
    // Skipping here also spares a Describe call; a smaller mount point found later replaces the
    // entry below.
    if (found != byKey.end() && found->second.MountPoint <= m.mountPoint) continue;
    const VolumeFacts facts = sys.Describe(m);
    if (!facts.blockBacked && !facts.network) continue;
    Identity id = identityOf(facts, m.mountPoint);
    byKey[key] = Volume{m.mountPoint, id};
  }
  std::vector<Volume> out;
  for (auto& [key, v] : byKey) out.push_back(std::move(v));
  // The map is ordered by device numbers and folder, so the promised order by mount point needs
  // this sort.
  std::sort(out.begin(), out.end(), [](const Volume& a, const Volume& b) { return a.MountPoint < b.MountPoint; });
  return out;
}

base::Result<Identity> ForPath(const std::string& path) { return Examiner().ForPath(path); }
base::Result<std::vector<Volume>> MountedVolumes() { return Examiner().MountedVolumes(); }

}  // namespace zelvane::rootid
