/*
 * Turns the kernel's mount table into entries and one entry into the facts that identify its
 * volume. Mounts reads and parses the table; Describe then settles the device number first,
 * because the udev, link and sysfs lookups are keyed by it. Identity comes from the cheapest
 * source that has it, with a direct probe of the device last, and a lookup that fails leaves its
 * field empty. RealPath stands apart and resolves paths that may not exist yet. System paths go
 * through sys(), so one prefix moves the whole view onto another tree.
 */
#include "platform/volume.h"

#include <blkid.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"

namespace zelvane::platform {
namespace {

// The fields are views into line and must not outlive its text. A run of blanks counts as one
// separator, so no field is empty.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
bool parseNumber(std::string_view s, T& out, int base = 10) {
  // The end pointer must reach the end of s, so "12x" and an empty string are refused and not read
  // in part.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::string UnescapeUdevText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "\x20" becomes 2 * 16 + 0 = 32, a space. A malformed or cut-off escape is copied as it
    // stands, and a decoded backslash is not looked at again.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        base::HexDigitValue(s[i + 2]) >= 0 && base::HexDigitValue(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 2]) * 16 + base::HexDigitValue(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

std::string readSmallFile(const std::string& path) {
  auto data = base::ReadFileBounded(path, 1 << 20);
  // A file that cannot be read looks like an empty one, so callers treat both as a fact not known.
  if (!data.ok()) return {};
  return std::string(reinterpret_cast<const char*>(data->data()), data->size());
}

bool realPathOf(const std::string& path, std::string& out) {
  // realpath allocates its result with malloc, hence free as the deleter. The deleter does not run
  // on null, so after a failure errno is still realpath's, which RealPath depends on.
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  if (!r) return false;
  out = r.get();
  return true;
}

struct Probed {
  std::string uuid, label, type;
};

void fromUdevData(const std::string& path, Probed& p) {
  std::string text = readSmallFile(path);
  std::string plainLabel;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    auto take = [&](std::string_view key, std::string& into) {
      if (line.starts_with(key)) into = std::string(line.substr(key.size()));
    };
    take("E:ID_FS_UUID=", p.uuid);
    take("E:ID_FS_TYPE=", p.type);
    take("E:ID_FS_LABEL=", plainLabel);
    // The encoded label wins over the plain one wherever the two lines stand, since the plain one
    // waits in plainLabel until the loop ends. 18 is the length of the key.
    if (line.starts_with("E:ID_FS_LABEL_ENC=")) p.label = UnescapeUdevText(line.substr(18));
  }
  if (p.label.empty()) p.label = plainLabel;
}

// The name in a udev by-uuid or by-label folder whose link leads to the
// device: by device number for a real node, else by the node's real path.
std::string fromUdevLinks(const std::string& folder, bool isBlock, dev_t dev, const std::string& nodeReal) {
  auto names = base::ListDir(folder);
  if (!names.ok()) return {};
  std::vector<std::string> sorted = *names;
  // Several links may lead to one device; sorting makes the choice the first name in byte order,
  // not whatever order the folder lists.
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    const std::string link = folder + "/" + name;
    struct stat st {};
    // stat follows the link, so a dangling one is skipped here.
    if (::stat(link.c_str(), &st) != 0) continue;
    if (isBlock) {
      if (S_ISBLK(st.st_mode) && st.st_rdev == dev) return UnescapeUdevText(name);
    } else {
      std::string target;
      if (!nodeReal.empty() && realPathOf(link, target) && target == nodeReal) return UnescapeUdevText(name);
    }
  }
  return {};
}

void fromBlkid(const std::string& node, Probed& p) {
  // Fills in just the fields that are still empty, so udev's answers stand. The looked-up values
  // belong to the probe and are copied into p before it is freed. A result other than 0, such as
  // several conflicting signatures, gives nothing.
  blkid_probe pr = blkid_new_probe_from_filename(node.c_str());
  if (!pr) return;
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
  if (blkid_do_safeprobe(pr) == 0) {
    const char* v = nullptr;
    if (p.uuid.empty() && blkid_probe_lookup_value(pr, "UUID", &v, nullptr) == 0 && v) p.uuid = v;
    if (p.label.empty() && blkid_probe_lookup_value(pr, "LABEL", &v, nullptr) == 0 && v) p.label = v;
    if (p.type.empty() && blkid_probe_lookup_value(pr, "TYPE", &v, nullptr) == 0 && v) p.type = v;
  }
  blkid_free_probe(pr);
}

bool isOpticalType(std::string_view t) { return t == "iso9660" || t == "udf"; }

constexpr unsigned kScsiCdromMajor = 11;

}  // namespace

std::string UnescapeMountField(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    // The first digit stops at 3 because "\377" is 255, the largest byte. "\040" gives 0 * 64 + 4
    // * 8 + 0 = 32, a space.
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' &&
        f[i + 2] >= '0' && f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto f = splitFields(line);
    if (f.size() < 7) continue;
    MountEntry m;
    if (!parseNumber(f[0], m.id) || !parseNumber(f[1], m.parentId)) continue;
    std::size_t colon = f[2].find(':');
    if (colon == std::string_view::npos || !parseNumber(f[2].substr(0, colon), m.major) ||
        !parseNumber(f[2].substr(colon + 1), m.minor)) {
      continue;
    }
    // Unescaping comes after the split; done earlier, a space in a folder name would break the
    // field in two.
    m.root = UnescapeMountField(f[3]);
    m.mountPoint = UnescapeMountField(f[4]);
    // Optional fields, from none upwards, stand between the mount options and a lone "-", so the
    // type is found from the dash. In "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" sep moves
    // from 6 to 7, the type is field 8 and the source field 9. A line without a dash, or with
    // fewer than two fields after it, is skipped.
    std::size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) continue;
    m.fsType = UnescapeMountField(f[sep + 1]);
    m.source = UnescapeMountField(f[sep + 2]);
    out.push_back(std::move(m));
  }
  return out;
}

bool IsNetworkFileSystem(std::string_view t) {
  static constexpr std::string_view kNetwork[] = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "davfs",
      "fuse.sshfs", "fuse.glusterfs", "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "fuse.smbnetfs"};
  for (std::string_view n : kNetwork) {
    if (t == n) return true;
  }
  return false;
}

// Trailing slashes go so that "/fix/" and "/proc" join as "/fix/proc"; a lone "/" is kept.
VolumeSystem::VolumeSystem(std::string systemRoot) : sysroot_(std::move(systemRoot)) {
  while (sysroot_.size() > 1 && sysroot_.back() == '/') sysroot_.pop_back();
}

std::string VolumeSystem::sys(std::string_view path) const { return sysroot_ + std::string(path); }

base::Result<std::vector<MountEntry>> VolumeSystem::Mounts() const {
  auto data = base::ReadFileBounded(sys("/proc/self/mountinfo"), 64 << 20);
  if (!data.ok()) return data.error();
  return ParseMountInfo(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

VolumeFacts VolumeSystem::Describe(const MountEntry& m) const {
  VolumeFacts v;
  v.mount = m;
  v.network = IsNetworkFileSystem(m.fsType);
  v.devMajor = m.major;
  v.devMinor = m.minor;

  bool isBlockNode = false;
  std::string nodeReal;
  dev_t dev = makedev(m.major, m.minor);
  if (!m.source.empty() && m.source.front() == '/') {
    const std::string node = sys(m.source);
    struct stat st {};
    if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      isBlockNode = true;
      // From here on the node's number replaces the table's in the udev, link and sysfs lookups
      // alike.
      dev = st.st_rdev;
      v.devMajor = major(dev);
      v.devMinor = minor(dev);
    }
    // Resolved for other nodes too: without a block device number, fromUdevLinks compares real
    // paths.
    realPathOf(node, nodeReal);
  }
  // A node that is no block device here (a fixture tree) still names a disk
  // when the table gives it a real device number.
  v.blockBacked = !v.network && (isBlockNode || (m.source.starts_with("/dev/") && m.major != 0));

  Probed p;
  if (v.blockBacked) {
    fromUdevData(sys(base::Sprintf("/run/udev/data/b%d:%d", v.devMajor, v.devMinor)), p);
    if (p.uuid.empty()) p.uuid = fromUdevLinks(sys("/dev/disk/by-uuid"), isBlockNode, dev, nodeReal);
    if (p.label.empty()) p.label = fromUdevLinks(sys("/dev/disk/by-label"), isBlockNode, dev, nodeReal);
    // The device itself is opened only when no UUID was found so far; a missing label alone does
    // not lead here.
    if (p.uuid.empty() && isBlockNode && ::access(sys(m.source).c_str(), R_OK) == 0) fromBlkid(sys(m.source), p);
  }
  v.uuid = p.uuid;
  v.label = p.label;
  v.fsType = p.type.empty() ? m.fsType : p.type;

  bool removable = false;
  if (v.blockBacked) {
    std::string devDir;
    // The sysfs entry is a symbolic link, so it is resolved before the parent is taken. A
    // partition has a "partition" file and no removable flag of its own: for .../sda/sda1 the flag
    // is read from .../sda/removable.
    if (realPathOf(sys(base::Sprintf("/sys/dev/block/%d:%d", v.devMajor, v.devMinor)), devDir)) {
      struct stat st {};
      const bool partition = ::stat((devDir + "/partition").c_str(), &st) == 0;
      const std::string flag = readSmallFile((partition ? base::DirName(devDir) : devDir) + "/removable");
      removable = !flag.empty() && flag[0] == '1';
    }
  }

  // The order decides: optical media and drives are tested before the removable flag, so a CD
  // drive that reports 1 is still Other.
  if (v.network) {
    v.kind = DeviceKind::Network;
  } else if (isOpticalType(v.fsType) || (v.blockBacked && v.devMajor == kScsiCdromMajor)) {
    v.kind = DeviceKind::Other;
  } else if (v.blockBacked) {
    v.kind = removable ? DeviceKind::Removable : DeviceKind::Fixed;
  } else {
    v.kind = DeviceKind::Other;
  }

  // statvfs can wait without bound on a network or user-space file system.
  const bool mayHang = v.network || (m.fsType.starts_with("fuse") && m.fsType != "fuseblk");
  if (!mayHang) {
    struct statvfs sv {};
    if (::statvfs(sys(m.mountPoint).c_str(), &sv) == 0) {
      // f_blocks counts units of f_frsize, not of f_bsize.
      v.capacity = static_cast<std::uint64_t>(sv.f_blocks) * static_cast<std::uint64_t>(sv.f_frsize);
    }
  }
  return v;
}

// Cuts names off the end until the rest resolves, and collects them in tail. If /a/b resolves to
// /mnt/b and /a/b/new/x does not exist, tail grows to "/x" and then "/new/x", and the answer is
// /mnt/b/new/x.
base::Result<std::string> VolumeSystem::RealPath(const std::string& absPath) const {
  std::string p = base::CleanPOSIX(absPath);
  std::string tail;
  std::string real;
  while (true) {
    if (realPathOf(sys(p), real)) break;
    // Saved before later calls can change errno. Only a missing name or a non-folder in the path
    // lets the search go up; a refusal or a link loop is returned, and "/" ends the climb.
    int e = errno;
    if ((e != ENOENT && e != ENOTDIR) || p == "/") return base::PathErr("realpath", absPath, e);
    tail = "/" + base::BaseName(p) + tail;
    p = base::DirName(p);
  }
  if (!sysroot_.empty()) {
    std::string rootReal;
    if (!realPathOf(sysroot_, rootReal)) return base::PathErr("realpath", sysroot_, errno);
    // The prefix is resolved as well, since real has its links followed. The added "/" keeps
    // /fix2/a from counting as below /fix. A path that a link led out of the prefix stays whole.
    if (real == rootReal) {
      real = "/";
    } else if (real.starts_with(rootReal + "/")) {
      real = real.substr(rootReal.size());
    }
  }
  if (tail.empty()) return real;
  return real == "/" ? tail : real + tail;
}

}  // namespace zelvane::platform
