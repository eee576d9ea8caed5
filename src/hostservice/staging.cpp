/*
 * Places the service program in a root-owned folder, and checks and removes that stage.
 * stageCurrentServiceExecutable opens the source once, ties its signature to the hashed bytes,
 * copies them to a temporary name and renames that into place; checkServiceStageTree then inspects
 * the result. walkOpen carries the path checks that must not follow links, opening one component
 * at a time. grantAndVerifyServiceStageAccess needs the finished tree, so staging comes first. The
 * desktop's launch check stands apart and keeps digests in a cache guarded by a mutex.
 */
#include "hostservice/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <map>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "hostservice/identity.h"
#include "hostservice/places.h"
#include "platform/volume.h"
#include "servermode/build_info.h"
#include "thumbnail/bundled.h"

namespace zelvane::hostservice {

namespace {

// 1 MiB, the buffer size for both hashing and copying; the copy also reports a step per piece
// read, so a 5 MiB program normally gives five.
constexpr std::size_t kCopyChunk = 1 << 20;

// Expects a leading slash, since the scan starts at index 1. Empty pieces are dropped: "/a//b/"
// gives a and b, and "/" gives an empty list, which walkOpen handles on its own.
std::vector<std::string> components(const std::string& cleanAbs) {
  std::vector<std::string> out;
  std::size_t i = 1;
  while (i < cleanAbs.size()) {
    std::size_t j = cleanAbs.find('/', i);
    if (j == std::string::npos) j = cleanAbs.size();
    if (j > i) out.push_back(cleanAbs.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The POSIX ACL entries of an open file, from the extended attribute's
// form: a version word, then {tag, perm, id} per entry. None: no ACL.
struct AclEntry {
  std::uint16_t tag = 0, perm = 0;
  std::uint32_t id = 0;
};
// The owner's and the others' entries have no constant here because the ordinary mode bits already
// tell their rights.
constexpr std::uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10;

std::vector<AclEntry> aclEntries(int fd) {
  std::vector<AclEntry> out;
  unsigned char buf[4096];
  const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", buf, sizeof buf);
  // Entries start after the 4-byte version word and take 8 bytes each, so 44 bytes hold five. A
  // failed read gives n = -1 and the loop never runs; a trailing piece shorter than 8 bytes is
  // ignored.
  for (ssize_t off = 4; n >= 4 && off + 8 <= n; off += 8) {
    AclEntry e;
    std::memcpy(&e.tag, buf + off, 2);
    std::memcpy(&e.perm, buf + off + 2, 2);
    std::memcpy(&e.id, buf + off + 4, 4);
    out.push_back(e);
  }
  return out;
}

// A named entry (or a masked group entry) that lets anyone but root write.
bool aclLetsOthersWrite(int fd) {
  // Starts at 7, which limits nothing, for an ACL without a mask entry. The mask is looked up in a
  // pass of its own because it can follow the entries it limits.
  std::uint16_t mask = 7;
  const auto entries = aclEntries(fd);
  for (const auto& e : entries) {
    if (e.tag == kAclMask) mask = e.perm;
  }
  for (const auto& e : entries) {
    // Bit 2 is write. An entry of 6 (read, write) under a mask of 5 (read, execute) gives 6 & 5 &
    // 2 = 0, so it cannot write. The others' class is not looked at here; callers test it through
    // the mode bits.
    if ((e.tag == kAclUser || e.tag == kAclGroup || e.tag == kAclGroupObj) && (e.perm & mask & 2)) {
      if (e.tag == kAclUser && e.id == 0) continue;
      return true;
    }
  }
  return false;
}

// Walks path from "/" opening each folder O_PATH without following a link;
// each folder's descriptor and status go to visit (which may refuse). The
// last component is opened with finalFlags (O_NOFOLLOW added). ENOENT of a
// component is reported as the walk's error.
struct WalkResult {
  base::Fd fd;
  struct stat st {};
  base::Error err;
  // Set only for ENOENT, and then together with err, so a caller for whom absence is fine tests
  // this before treating err as a failure.
  bool missing = false;
};
using FolderVisit = std::function<base::Error(const std::string& path, int fd, const struct stat& st)>;

WalkResult walkOpen(const std::string& path, int finalFlags, const FolderVisit& visit = {}) {
  WalkResult out;
  auto abs = base::Absolute(path);
  if (!abs.ok()) {
    out.err = abs.error();
    return out;
  }
  const std::string clean = base::CleanPOSIX(*abs);
  base::Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    out.err = base::PathErr("open", "/", errno);
    return out;
  }
  std::string at = "/";
  if (visit) {
    // "/" has no component of its own in the loop below, so it is shown to visit here.
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
      out.err = base::PathErr("stat", at, errno);
      return out;
    }
    if (auto e = visit(at, dir.get(), st)) {
      out.err = e;
      return out;
    }
  }
  const auto parts = components(clean);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    at = base::JoinPath(at, parts[i]);
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, which is why the S_ISLNK test
    // after fstat is needed as well as the ELOOP case.
    const int flags = last ? (finalFlags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_NOFOLLOW | O_CLOEXEC);
    base::Fd next(::openat(dir.get(), parts[i].c_str(), flags));
    if (!next.valid()) {
      const int e = errno;
      // A link met without O_PATH is refused by O_NOFOLLOW with ELOOP.
      if (e == ELOOP) {
        out.err = ErrReparseInStagingPath;
      } else {
        // Only ENOENT counts as missing. A plain file in the middle of the path gives ENOTDIR and
        // stays an ordinary error.
        out.missing = e == ENOENT;
        out.err = base::PathErr("open", at, e);
      }
      return out;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) {
      out.err = base::PathErr("stat", at, errno);
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      out.err = ErrReparseInStagingPath;
      return out;
    }
    // The last component is never passed to visit. Callers that need it checked do so themselves,
    // with checkExact or a test of the returned status.
    if (!last && visit) {
      if (auto e = visit(at, next.get(), st)) {
        out.err = e;
        return out;
      }
    }
    if (last) {
      out.st = st;
      out.fd = std::move(next);
      return out;
    }
    // The next name is looked up relative to this descriptor, so renaming a folder already passed
    // does not redirect the rest of the walk.
    dir = std::move(next);
  }
  // Reached only for "/" itself. The descriptor is then the O_PATH one opened at the start,
  // whatever finalFlags asked for.
  out.st = {};
  if (::fstat(dir.get(), &out.st) != 0) out.err = base::PathErr("stat", clean, errno);
  out.fd = std::move(dir);
  return out;
}

// Folders only root can change: root-owned and writable by nobody else (a
// sticky folder lets no one replace what root owns in it).
base::Error rootOnlyFolder(const std::string& path, int fd, const struct stat& st) {
  // A root-owned 0755 folder passes, 0775 is refused, and 1777 passes this test because of its
  // sticky bit. The ACL test below applies to the sticky folder too.
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (st.st_uid != 0 || (othersWrite && (st.st_mode & S_ISVTX) == 0)) {
    return base::Errorf("%w: %s", ErrStageNotProtected, path);
  }
  // O_PATH descriptors cannot read extended attributes: go by the path,
  // which this walk has just proven free of links.
  (void)fd;
  base::Fd real(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (real.valid() && aclLetsOthersWrite(real.get())) return base::Errorf("%w: %s", ErrStageNotProtected, path);
  return {};
}

// Demands root as owner and group and the mode bit for bit, with setuid, setgid and sticky
// included: 04755 or 0750 fails where 0755 is wanted. The status is read from the opened
// descriptor, and O_NONBLOCK keeps an unexpected FIFO from blocking the open.
base::Error checkExact(const std::string& path, mode_t want, bool directory) {
  base::Fd fd(::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::PathErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", path, errno);
  if (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != want || aclLetsOthersWrite(fd.get())) {
    return base::Errorf("%w: %s", ErrStageNotProtected, path);
  }
  return {};
}

// The media tools below a stage folder: folders and programs 0755, other
// files 0644, all root's.
base::Error checkToolTree(const std::string& folder) {
  // The folder is checked before its names are listed, and subfolders get the same treatment by
  // recursion.
  if (auto e = checkExact(folder, 0755, true)) return e;
  auto list = base::ListDir(folder);
  if (!list.ok()) return list.error();
  for (const std::string& name : *list) {
    const std::string p = base::JoinPath(folder, name);
    struct stat st {};
    // lstat describes a link rather than its target, so links, sockets and devices all end in the
    // refusing branch.
    if (::lstat(p.c_str(), &st) != 0) return base::PathErr("lstat", p, errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto e = checkToolTree(p)) return e;
    } else if (S_ISREG(st.st_mode)) {
      // Any execute bit makes the file a program. A 0700 file is therefore held to 0755 and a 0600
      // file to 0644, and both are refused.
      if (auto e = checkExact(p, (st.st_mode & 0111) ? 0755 : 0644, false)) return e;
    } else {
      return base::Errorf("%w: %s", ErrStageNotProtected, p);
    }
  }
  return {};
}

// Makes each missing folder of path below an existing one, 0755 whatever
// the umask; folders that exist are left as they are (and checked later).
base::Status makeStageFolders(const std::string& path) {
  const std::string clean = base::CleanPOSIX(path);
  std::string at;
  for (const std::string& part : components(clean)) {
    at += "/" + part;
    // mkdir's mode is cut by the umask (077 would leave 0700), so owner and mode are set
    // explicitly afterwards. EEXIST also comes back for a file or a link of that name; that is why
    // the staging code inspects the path again after this call.
    if (::mkdir(at.c_str(), 0755) == 0) {
      if (::chown(at.c_str(), 0, 0) != 0 || ::chmod(at.c_str(), 0755) != 0) return base::PathErr("chmod", at, errno);
      // Syncing the parent writes the new name to disk, so a folder reported as made is still
      // there after a crash.
      if (auto s = base::SyncDir(base::DirName(at)); !s.ok()) return s;
    } else if (errno != EEXIST) {
      return base::PathErr("mkdir", at, errno);
    }
  }
  return {};
}

std::string stageFolderName(const std::string& buildID) {
  // With version 1.2.0 and build a1b2c3d4e5f6 the folder is "1.2.0-a1b2c3d4e5f6", so different
  // builds of one version lie side by side.
  return sanitisedStageVersion(servermode::kProductVersion) + "-" + buildID;
}

std::string stagedPathFor(const std::string& root, const std::string& buildID) {
  return base::JoinPath(base::JoinPath(root, stageFolderName(buildID)), std::string(thumbnail::kServiceExecutableName));
}

// Takes the first 12 characters of the commit, or of the digest when the commit is empty or one of
// the two marker words. Callers must supply the digest in that second case, since an empty one
// gives an empty id; a commit shorter than 12 characters is used whole.
std::string buildIDFromCommit(std::string_view commit, const std::string& digest) {
  const std::string c(base::TrimSpace(commit));
  const std::string l = base::LowerASCII(c);
  if (c.empty() || l == "unavailable" || l == "development") return base::LowerASCII(digest.substr(0, 12));
  return base::LowerASCII(c.substr(0, 12));
}

// pwrite may take only part of the data, so pointer, count and offset advance by what was written
// and the rest is tried again. An interrupted call is repeated with nothing advanced.
base::Status writeAllAt(int fd, const unsigned char* data, std::size_t n, off_t off) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::SyscallErr("write", errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    off += w;
  }
  return {};
}

}  // namespace

// ---- Names and small rules ----

base::Result<std::string> serviceStagingRoot() {
  // An empty or relative setting is refused before anything is joined to it, so each path built on
  // this root is absolute.
  const std::string pd(base::TrimSpace(Places().programDataDir));
  if (pd.empty()) return base::NewError("background service: Windows ProgramData path is unavailable");
  if (pd[0] != '/') return base::NewError("background service: Windows ProgramData path is invalid");
  return base::JoinPath(base::CleanPOSIX(pd), "Service");
}

// A run of other characters becomes one dash: "1.2 (beta)" gives "1.2-beta-". No slash can
// survive, so the result stays within a single folder name. A dash in the input is kept and ends
// the run.
std::string sanitisedStageVersion(std::string_view v) {
  std::string out;
  bool run = false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (ok) {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  return out;
}

// The file is read and hashed only when the commit cannot name the build; with a real commit the
// source path is not touched.
base::Result<std::string> stageBuildID(const std::string& sourcePath, std::string_view commit) {
  const std::string l = base::LowerASCII(base::TrimSpace(commit));
  if (!l.empty() && l != "unavailable" && l != "development") return buildIDFromCommit(commit, "");
  auto digest = fileSHA256(sourcePath);
  if (!digest.ok()) return digest.error();
  return buildIDFromCommit(commit, *digest);
}

// Computes the path without creating anything. It derives the build id by the same rule as
// stageCurrentServiceExecutable, and the two must stay in step or a finished stage will not be
// found.
base::Result<std::string> expectedStagedServiceExecutable(const std::string& sourcePath) {
  auto root = serviceStagingRoot();
  if (!root.ok()) return root.error();
  auto id = stageBuildID(sourcePath, servermode::BuildCommit());
  if (!id.ok()) return id.error();
  return stagedPathFor(*root, *id);
}

// A missing component is accepted, because everything up to it was walked and the remainder does
// not exist yet. A link is refused even as the last component.
base::Status rejectReparseComponents(const std::string& path) {
  WalkResult w = walkOpen(path, O_PATH);
  if (w.err && !w.missing) return w.err;
  return {};
}

base::Status rejectHardLinkedFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::PathErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", path, errno);
  // A second name for the same inode could lie in a folder with weaker permissions, and a write
  // through it would change this file too.
  if (st.st_nlink != 1) return ErrHardLinkedExecutable;
  return {};
}

// Gives the digest as upper-case hex. A negative size means read to the end; otherwise reading
// stops once size is reached, or earlier if the file is shorter. pread leaves the descriptor's own
// position alone, so the caller can read it again.
base::Result<std::string> fdSHA256(int fd, std::int64_t size) {
  crypto::Sha256Hasher h;
  std::vector<unsigned char> buf(kCopyChunk);
  off_t off = 0;
  while (size < 0 || off < size) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SyscallErr("read", errno);
    }
    if (n == 0) break;
    h.Update(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
    off += n;
  }
  return base::UpperASCII(base::HexEncode(h.Final()));
}

base::Result<std::string> fileSHA256(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::PathErr("open", path, errno);
  return fdSHA256(fd.get(), -1);
}

int compareWindowsVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::array<std::uint64_t, 4> out{};
    v = base::TrimSpace(v);
    std::size_t i = 0, k = 0;
    while (k < 4 && i <= v.size()) {
      std::size_t j = v.find('.', i);
      if (j == std::string_view::npos) j = v.size();
      std::string_view p = v.substr(i, j - i);
      std::uint64_t n = 0;
      bool ok = !p.empty();
      for (char c : p) {
        // The bound is tested before multiplying, so n * 10 stays near 11 trillion at most and
        // cannot overflow 64 bits. A part that fails counts as 0 as a whole: 1.2b.3 is read as
        // 1.0.3.
        if (c < '0' || c > '9' || n > (1ull << 40)) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out[k++] = ok ? n : 0;
      if (j == v.size()) break;
      i = j + 1;
    }
    return out;
  };
  const auto x = parts(a), y = parts(b);
  for (int i = 0; i < 4; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

// Splits the subject at commas and looks for a CN or O piece. The value must equal the publisher
// as a whole, ignoring case; a longer name that merely contains it does not match.
bool signerHasExpectedPublisher(std::string_view subject) {
  const std::string want = base::UpperASCII(kExpectedPublisher);
  std::size_t i = 0;
  while (i <= subject.size()) {
    std::size_t j = subject.find(',', i);
    if (j == std::string_view::npos) j = subject.size();
    std::string_view piece = base::TrimSpace(subject.substr(i, j - i));
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string key = base::UpperASCII(piece.substr(0, eq));
      const std::string value = base::UpperASCII(base::TrimSpace(piece.substr(eq + 1)));
      if ((key == "CN" || key == "O") && value == want) return true;
    }
    if (j == subject.size()) break;
    i = j + 1;
  }
  return false;
}

// The order matters: the signer's name is considered only after the signature was found valid,
// since without that it proves nothing. The version must be equal, so an older build with a valid
// signature is refused just as a newer one is.
base::Status validateTrustedServiceIdentity(const ServiceExecutableIdentity& id) {
  if (!id.Exists) return base::NewError("background service: service source is unavailable during trust verification");
  if (base::UpperASCII(base::TrimSpace(id.SignatureStatus)) == "INSPECTION_FAILED") {
    return base::NewError("background service: service source signature and version inspection timed out or failed");
  }
  if (!id.SignatureValid) {
    return base::NewError("background service: service source does not have a valid Authenticode signature");
  }
  if (!signerHasExpectedPublisher(id.Signer)) {
    return base::NewError("background service: service source is not signed by the expected publisher");
  }
  if (base::TrimSpace(id.ProductVersion) != kExpectedReleaseVersion) {
    return base::Errorf("background service: service source version %q is not the expected version %s",
                        id.ProductVersion, std::string(kExpectedReleaseVersion));
  }
  return {};
}

// Used for the report only: failures give "UNKNOWN" instead of an error, and staging goes on.
std::string serviceSourcePathCategory(const std::string& path) {
  auto abs = base::Absolute(path);
  if (!abs.ok()) return "UNKNOWN";
  platform::VolumeSystem volumes;
  auto mounts = volumes.Mounts();
  if (!mounts.ok()) return "UNKNOWN";
  const platform::MountEntry* best = nullptr;
  for (const auto& m : *mounts) {
    // The longest mount point containing the path wins: for /media/usb/app, /media/usb beats "/".
    // On equal length the later entry of the list replaces the earlier one.
    if (pathWithin(m.mountPoint, base::CleanPOSIX(*abs)) && (!best || m.mountPoint.size() >= best->mountPoint.size())) {
      best = &m;
    }
  }
  if (!best) return "UNKNOWN";
  switch (volumes.Describe(*best).kind) {
    case platform::DeviceKind::Removable: return "REMOVABLE";
    case platform::DeviceKind::Fixed: return "LOCAL_FIXED";
    case platform::DeviceKind::Network: return "NETWORK";
    default: return "OTHER";
  }
}

// Compares cleaned text only and resolves no links, so callers that care about links also walk the
// path. A root counts as within itself.
bool pathWithin(const std::string& root, const std::string& path) {
  const std::string r = base::CleanPOSIX(root), p = base::CleanPOSIX(path);
  if (r.empty() || p.empty() || r[0] != '/' || p[0] != '/') return false;
  if (r == p) return true;
  // The added slash keeps /a/Service2 from counting as inside /a/Service. "/" is taken as it is,
  // because "//" would match no cleaned path.
  const std::string prefix = r == "/" ? r : r + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

// ---- The trust check and the copy ----

base::Result<std::pair<std::string, bool>> verifyStagedCopyMatchesTrustedSource(const std::string& path,
                                                                              const std::string& expected) {
  // One descriptor serves the type test, the link count and the hash, so all three speak of the
  // same file. A digest that differs is not an error: it comes back with false, and the caller
  // decides.
  WalkResult w = walkOpen(path, O_RDONLY | O_NONBLOCK);
  if (w.err) {
    if (w.err == ErrReparseInStagingPath) return w.err;
    return ErrStagedNotRegular;
  }
  if (!S_ISREG(w.st.st_mode)) return ErrStagedNotRegular;
  if (w.st.st_nlink != 1) return ErrHardLinkedExecutable;
  auto digest = fdSHA256(w.fd.get(), w.st.st_size);
  if (!digest.ok()) return digest.error();
  return std::make_pair(*digest, base::EqualFold(*digest, expected));
}

// Prefers the signature beside the program itself, then the one beside the parent process's
// executable. If the parent's link cannot be read, the own path is returned although nothing is
// there, and the reader's open reports it.
std::string helperSignatureSource(const std::string& self) {
  const std::string own = self + ".sig";
  struct stat st {};
  if (::lstat(own.c_str(), &st) == 0) return own;
  char buf[4096];
  const std::string parent = "/proc/" + std::to_string(::getppid()) + "/exe";
  const ssize_t n = ::readlink(parent.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return own;
  // readlink adds no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<std::size_t>(n)) + ".sig";
}

namespace {
// A bootstrap copy carries no signature of its own: the one beside the
// program that launched it is placed beside it (a signature proves itself).
void placeBootstrapSignature(const std::string& self) {
  // Every failure in here returns quietly. Staging later reads the signature beside the source
  // itself and cannot finish without one.
  if (!base::BaseName(self).starts_with(kBootstrapPrefix)) return;
  const std::string own = self + ".sig";
  struct stat st {};
  if (::lstat(own.c_str(), &st) == 0) return;
  const std::string from = helperSignatureSource(self);
  base::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Only a regular file of at most 64 KiB is taken, the same limit staging uses when it reads the
  // signature back.
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 10)) return;
  std::vector<unsigned char> buf(static_cast<std::size_t>(st.st_size));
  if (::pread(in.get(), buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) return;
  (void)base::WriteFileAtomic(own, buf, 0644);
  (void)::chmod(own.c_str(), 0644);
}
}  // namespace

// Fills the result as it goes, so after an error it still holds what was learned up to then. The
// hook hears "copy" after each piece written and "renaming" just before the new program takes its
// name; when an existing copy is kept it hears neither.
StageOutcome stageCurrentServiceExecutable(const std::string& sourcePathIn, const StepHook& hook) {
  StageOutcome out;
  serviceStageResult& r = out.result;
  auto step = [&](const char* s) {
    if (hook) hook(s);
  };
  auto abs = base::Absolute(sourcePathIn);
  if (!abs.ok()) {
    out.err = abs.error();
    return out;
  }
  const std::string source = base::CleanPOSIX(*abs);
  // Comes before the source is inspected, because the signature is looked for beside this path.
  placeBootstrapSignature(source);

  // The source, opened once: the bytes checked are the bytes copied.
  WalkResult src = walkOpen(source, O_RDONLY | O_NONBLOCK);
  if (src.err) {
    // A link keeps its own error and a missing source is reported as not regular; other failures,
    // such as a denied open, pass through unchanged.
    out.err = src.err == ErrReparseInStagingPath ? src.err : ErrSourceNotRegular;
    if (src.err != ErrReparseInStagingPath && !src.missing) out.err = src.err;
    if (src.missing) out.err = ErrSourceNotRegular;
    return out;
  }
  if (!S_ISREG(src.st.st_mode)) {
    out.err = ErrSourceNotRegular;
    return out;
  }
  if (src.st.st_nlink != 1) {
    out.err = ErrHardLinkedExecutable;
    return out;
  }
  // The version and commit markers now; the signature once the bytes it
  // covers are hashed.
  ServiceExecutableIdentity id = captureExecutableIdentityWithTimeout(source, source, false, std::chrono::seconds(30));
  r.SourcePath = source;
  r.SourcePathCategory = serviceSourcePathCategory(source);
  r.ProductVersion = id.ProductVersion;
  r.BuildIdentity = servermode::BuildCommit();
  auto unchanged = [&]() -> base::Status {
    // Checked by the descriptor, staged from it: it must still be the file
    // the path names, unchanged (a write or a rename moves its change time).
    struct stat now {}, named {};
    // Device and inode tie the descriptor to the name, while size and change time tie it to the
    // first look. The change time is compared because, unlike the modification time, a program
    // cannot simply set it back.
    const bool same = ::fstat(src.fd.get(), &now) == 0 && ::lstat(source.c_str(), &named) == 0 &&
                      now.st_dev == named.st_dev && now.st_ino == named.st_ino && now.st_size == src.st.st_size &&
                      now.st_ctim.tv_sec == src.st.st_ctim.tv_sec && now.st_ctim.tv_nsec == src.st.st_ctim.tv_nsec;
    if (!same) return base::NewError("background service: service source changed during trust verification");
    return {};
  };
  // The signature against the digest of the bytes that will be staged.
  auto trust = [&](const crypto::Digest& digest) -> base::Status {
    std::array<unsigned char, 32> d{};
    std::copy(digest.begin(), digest.end(), d.begin());
    // Records signer and validity in the result before judging them, so a refusal can still be
    // reported with its details. The source is tested for change after the signature was read, not
    // before.
    applySignatureInspection(id, inspectDetachedSignatureOfDigest(source, d));
    r.Publisher = id.Signer;
    r.SignatureValid = id.SignatureValid;
    if (auto u = unchanged(); !u.ok()) return u;
    return validateTrustedServiceIdentity(id);
  };
  auto hashSource = [&]() -> base::Result<crypto::Digest> {
    crypto::Sha256Hasher h;
    std::vector<unsigned char> buf(kCopyChunk);
    // Reads at explicit offsets, which lets the copy below start again from 0 on the same
    // descriptor. Meeting the end before the size first seen means the file shrank.
    for (off_t off = 0; off < src.st.st_size;) {
      const ssize_t n = ::pread(src.fd.get(), buf.data(), buf.size(), off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? base::NewError("background service: service source changed during trust verification")
                                : base::Error(base::SyscallErr("read", errno));
      h.Update(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
      off += n;
    }
    return h.Final();
  };
  auto hexOf = [](const crypto::Digest& d) { return base::UpperASCII(base::HexEncode(d)); };

  std::optional<crypto::Digest> sourceDigest;  // known before the copy only where needed
  const std::string commitLower = base::LowerASCII(base::TrimSpace(r.BuildIdentity));
  if (commitLower.empty() || commitLower == "unavailable" || commitLower == "development") {
    // A build without a commit is staged under its digest.
    auto d = hashSource();
    if (!d.ok()) {
      out.err = base::Errorf("background service: hash service source: %w", d.error());
      return out;
    }
    sourceDigest = *d;
  }
  auto root = serviceStagingRoot();
  if (!root.ok()) {
    out.err = root.error();
    return out;
  }
  // The digest is passed empty only when a commit names the build, in which case it is not used.
  r.StagedPath = stagedPathFor(*root, buildIDFromCommit(r.BuildIdentity, sourceDigest ? hexOf(*sourceDigest) : ""));
  const std::string stageDir = base::DirName(r.StagedPath);
  struct stat existingSt {};
  const bool existingCopy = ::lstat(r.StagedPath.c_str(), &existingSt) == 0;
  // An earlier copy can only be judged against the source's digest, so the source is hashed first.
  // With a commit and no earlier copy this is skipped, and the copy loop does the hashing in its
  // single read.
  if (existingCopy && !sourceDigest) {
    auto d = hashSource();
    if (!d.ok()) {
      out.err = base::Errorf("background service: hash service source: %w", d.error());
      return out;
    }
    sourceDigest = *d;
  }
  // When the digest is known already, trust is settled before any folder is made. Otherwise it is
  // settled after the temporary copy is written and before that is renamed.
  if (sourceDigest) {
    r.SourceHash = hexOf(*sourceDigest);
    if (auto t = trust(*sourceDigest); !t.ok()) {
      out.err = t.error();
      return out;
    }
  }

  // Links are looked for before creation, so mkdir is not led elsewhere, and again afterwards,
  // since makeStageFolders accepts names that already exist.
  for (const std::string& folder : {*root, stageDir}) {
    if (auto e = rejectReparseComponents(folder); !e.ok()) {
      out.err = e.error();
      return out;
    }
    if (auto e = makeStageFolders(folder); !e.ok()) {
      out.err = e.error();
      return out;
    }
    if (auto e = rejectReparseComponents(folder); !e.ok()) {
      out.err = e.error();
      return out;
    }
  }
  // The folders the stage lies in must be root's alone before anything is
  // written into them.
  if (WalkResult w = walkOpen(stageDir, O_RDONLY | O_DIRECTORY, rootOnlyFolder); w.err) {
    out.err = w.err;
    return out;
  }
  // The walk above does not visit stageDir itself and would accept a folder of mode 0750. Here all
  // three must be exactly 0755 and belong to root.
  for (const std::string& folder : {Places().programDataDir, *root, stageDir}) {
    if (auto e = checkExact(base::CleanPOSIX(folder), 0755, true)) {
      out.err = e;
      return out;
    }
  }

  // The signature that proves the source goes beside the staged program
  // (one that cannot be read fails the trust check first).
  auto sig = base::ReadFileBounded(source + ".sig", 64 << 10);
  const std::string stagedSig = r.StagedPath + ".sig";
  bool keep = false;
  if (existingCopy) {
    auto existing = verifyStagedCopyMatchesTrustedSource(r.StagedPath, r.SourceHash);
    auto existingSig = base::ReadFileBounded(stagedSig, 64 << 10);
    // An existing copy stays only if its bytes match the source and its signature file equals the
    // source's byte for byte; a changed signature alone leads to a new copy.
    keep = existing.ok() && existing->second && sig.ok() && existingSig.ok() && *existingSig == *sig;
    if (existing.ok()) {
      r.StagedHash = existing->first;
      r.HashMatch = existing->second;
    }
  }
  if (!keep) {
    struct stat st {};
    // From here until the rename there is no staged program, so a failure leaves none rather than
    // a bad one. unlink removes a link itself, not its target.
    if (::lstat(r.StagedPath.c_str(), &st) == 0 && ::unlink(r.StagedPath.c_str()) != 0) {
      out.err = base::Errorf("background service: remove invalid staged executable: %w",
                             base::PathErr("unlink", r.StagedPath, errno));
      return out;
    }
    // Lies in the same folder as the final name, so the rename stays on one filesystem and is
    // atomic. A leftover from an interrupted run is removed first, because O_EXCL refuses an
    // existing file.
    const std::string temp = r.StagedPath + ".new";
    (void)::unlink(temp.c_str());
    // Open to root alone while it is being filled; the final 0755 comes once the bytes are
    // checked.
    base::Fd dst(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!dst.valid()) {
      out.err = base::PathErr("open", temp, errno);
      return out;
    }
    auto fail = [&](base::Error e) {
      (void)::unlink(temp.c_str());
      out.err = std::move(e);
      return out;
    };
    // One pass: each piece read is hashed and written, so the digest the
    // signature is checked against is that of the bytes staged.
    crypto::Sha256Hasher h;
    std::vector<unsigned char> buf(kCopyChunk);
    off_t off = 0;
    while (off < src.st.st_size) {
      const ssize_t n = ::pread(src.fd.get(), buf.data(), buf.size(), off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n == 0 ? base::NewError("background service: service source changed while copied")
                                     : base::SyscallErr("read", errno));
      h.Update(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
      if (auto w = writeAllAt(dst.get(), buf.data(), static_cast<std::size_t>(n), off); !w.ok()) return fail(w.error());
      off += n;
      step("copy");
    }
    const crypto::Digest copied = h.Final();
    r.StagedHash = hexOf(copied);
    if (sourceDigest) {
      // The source has now been read a second time, so this copy must equal the digest trusted
      // earlier. The signature is not inspected again; only the change test is repeated.
      r.HashMatch = copied == *sourceDigest;
      if (!r.HashMatch) return fail(ErrStagedVerificationFailed);
      if (auto u = unchanged(); !u.ok()) return fail(u.error());
    } else {
      // The first digest of the source is the one just computed from the copy, so both hashes are
      // equal by construction and the signature decides.
      r.SourceHash = r.StagedHash;
      r.HashMatch = true;
      if (auto t = trust(copied); !t.ok()) return fail(t.error());
    }
    if (!sig.ok()) return fail(sig.error());
    if (::fchmod(dst.get(), 0755) != 0) return fail(base::PathErr("chmod", temp, errno));
    // The data reaches the disk before the rename, so after a crash the final name does not point
    // at half-written content. close is called directly because its error would otherwise be lost.
    if (::fsync(dst.get()) != 0) return fail(base::PathErr("fsync", temp, errno));
    if (::close(dst.release()) != 0) return fail(base::PathErr("close", temp, errno));
    // Written before the rename, so the program does not appear under its final name without its
    // signature.
    if (auto s = base::WriteFileAtomic(stagedSig, *sig, 0644); !s.ok()) return fail(s.error());
    (void)::chmod(stagedSig.c_str(), 0644);
    step("renaming");
    if (::rename(temp.c_str(), r.StagedPath.c_str()) != 0) return fail(base::PathErr("rename", r.StagedPath, errno));
    // The temporary name is gone after the rename, so errors from here on no longer go through
    // fail.
    if (auto s = base::SyncDir(stageDir); !s.ok()) {
      out.err = s.error();
      return out;
    }
    r.CopyRequired = true;
  }
  // Runs for a kept program too, so an earlier stage gets its tools as well.
  if (auto tools = thumbnail::StageBundledMediaTools(stageDir); !tools.ok()) {
    out.err = base::Errorf("background service: stage managed media tools: %w", tools.error());
    return out;
  }
  // The last word on the whole stage, whether copied or kept. An error here still returns the
  // filled result.
  if (auto c = checkServiceStageTree(r.StagedPath); !c.ok()) out.err = c.error();
  return out;
}

// Changes nothing, so it can be repeated on a finished stage. It works inwards: the place of the
// path, the folders above, the folders of the stage, the program, its signature, then the tools.
base::Status checkServiceStageTree(const std::string& stagedPath) {
  auto root = serviceStagingRoot();
  if (!root.ok()) return root.error();
  const std::string staged = base::CleanPOSIX(stagedPath);
  const std::string stageDir = base::DirName(staged);
  // Exactly one folder must lie between root and program: root/build/program passes, while
  // root/program and root/a/b/program are refused.
  if (!pathWithin(*root, staged) || base::DirName(stageDir) != *root) return ErrStagedOutsideRoot;
  const std::string programData = base::CleanPOSIX(Places().programDataDir);
  if (WalkResult w = walkOpen(base::DirName(programData), O_RDONLY | O_DIRECTORY, rootOnlyFolder); w.err) return w.err;
  // The walk leaves out its last component, so that folder is checked here. With program data in
  // /var/lib/zelvane the walk visits "/" and /var, and this call looks at /var/lib. The -1 is
  // harmless because rootOnlyFolder goes by the path.
  if (auto w = rootOnlyFolder(base::DirName(programData), -1, [&] {
        struct stat st {};
        ::stat(base::DirName(programData).c_str(), &st);
        return st;
      }());
      w) {
    return w;
  }
  for (const std::string& folder : {programData, *root, stageDir}) {
    if (auto e = checkExact(folder, 0755, true)) return e;
  }
  WalkResult exe = walkOpen(staged, O_RDONLY | O_NONBLOCK);
  if (exe.err) return exe.err;
  if (!S_ISREG(exe.st.st_mode) || exe.st.st_nlink != 1) return ErrStagedNotRegular;
  if (auto e = checkExact(staged, 0755, false)) return e;
  if (auto e = checkExact(staged + ".sig", 0644, false)) return e;
  const std::string tools = base::JoinPath(stageDir, "MediaTools");
  struct stat st {};
  // The tools folder is optional; when something has that name, the whole tree below it must pass.
  if (::lstat(tools.c_str(), &st) == 0) {
    if (auto e = checkToolTree(tools)) return e;
  }
  return {};
}

// Works out read (4), write (2) and execute (1) for uid on this one path; folders above it are the
// caller's matter. Classes are tried in order (root, owner, named user, groups, others), and the
// first that applies decides, even if a later one would grant more.
base::Result<unsigned> effectiveRights(const std::string& path, uid_t uid) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::PathErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", path, errno);
  const unsigned mode = st.st_mode & 0777;
  if (uid == 0) {
    // The administrator reads and writes anything; it executes what has
    // any execute bit (folders are always searched).
    return 6u | ((S_ISDIR(st.st_mode) || (mode & 0111)) ? 1u : 0u);
  }
  // The ACL mask does not limit the owner: mode 0640 gives 6 whatever the mask says.
  if (st.st_uid == uid) return (mode >> 6) & 7;
  const auto entries = aclEntries(fd.get());
  unsigned mask = 7;
  for (const auto& e : entries) {
    if (e.tag == kAclMask) mask = e.perm;
  }
  for (const auto& e : entries) {
    // The mask does limit a named user: an entry of 7 under a mask of 5 gives 5.
    if (e.tag == kAclUser && e.id == uid) return e.perm & mask;
  }
  // Group classes: the owning group and named groups uid belongs to.
  std::vector<gid_t> groups(256);
  int n = static_cast<int>(groups.size());
  struct passwd pw {};
  struct passwd* found = nullptr;
  char pbuf[16384];
  if (::getpwuid_r(uid, &pw, pbuf, sizeof pbuf, &found) == 0 && found) {
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) n = 0;
  } else {
    // A uid without an account has no known groups, so only the others' bits remain for it.
    n = 0;
  }
  groups.resize(static_cast<std::size_t>(n));
  auto member = [&](gid_t g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
  bool matched = false;
  unsigned rights = 0;
  if (member(st.st_gid)) {
    matched = true;
    rights |= entries.empty() ? (mode >> 3) & 7 : ((mode >> 3) & 7);
    for (const auto& e : entries) {
      // With an ACL the group bits of the mode show the mask, not the owning group's rights, so
      // the value from the mode is replaced. Bits of 7 with a group entry of 5 and a mask of 7
      // give 5.
      if (e.tag == kAclGroupObj) rights = e.perm & mask;
    }
  }
  for (const auto& e : entries) {
    if (e.tag == kAclGroup && member(e.id)) {
      matched = true;
      rights |= e.perm & mask;
    }
  }
  // A matching group that grants nothing still ends the search: with mode 0705 a member of the
  // owning group gets 0, not the others' 5.
  if (matched) return rights;
  return mode & 7;
}

// Only reads: the access must already follow from the modes and ACLs in place. The tree check
// comes first, then the service user's rights are worked out for each step of the path.
base::Status grantAndVerifyServiceStageAccess(const std::string& stagedPath) {
  auto uid = serviceUID();
  if (!uid.ok()) return uid.error();
  auto root = serviceStagingRoot();
  if (!root.ok()) return root.error();
  if (!pathWithin(*root, stagedPath)) return ErrStagedOutsideRoot;
  if (auto r = rejectReparseComponents(stagedPath); !r.ok()) return r;
  if (auto c = checkServiceStageTree(stagedPath); !c.ok()) return c;
  // Every folder from "/" down and the program itself: read and execute.
  const std::string clean = base::CleanPOSIX(stagedPath);
  std::string at = "/";
  std::vector<std::string> chain = {at};
  // For /a/b the chain is "/", "/a" and "/a/b".
  for (const std::string& part : components(clean)) {
    at = base::JoinPath(at, part);
    chain.push_back(at);
  }
  for (const std::string& p : chain) {
    auto rights = effectiveRights(p, *uid);
    if (!rights.ok()) return rights.error();
    // 5 is read plus execute. Rights of 7 pass, while 1 on a folder above fails although it could
    // be passed through, because reading is asked for as well.
    if ((*rights & 5) != 5) return ErrStageAccessNotVerified;
  }
  return {};
}

// Removes a tree without following anything inside it: links are unlinked,
// never entered.
base::Status removeTreeWithoutLinks(const std::string& path) {
  std::function<base::Status(int, const std::string&)> removeIn = [&](int dirfd, const std::string& where) -> base::Status {
    // Opens the folder anew, because closedir closes the descriptor handed to fdopendir while the
    // caller's must stay open.
    base::Fd d(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return base::PathErr("open", where, errno);
    DIR* listing = ::fdopendir(d.release());
    if (!listing) return base::PathErr("opendir", where, errno);
    // All names are gathered before anything is deleted, so the deletions cannot disturb the
    // listing.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // An entry that cannot be examined is skipped. If it is still there, removing the folder
      // around it fails and that error is returned.
      if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.emplace_back(name, S_ISDIR(st.st_mode));
    }
    const int fd = ::dirfd(listing);
    for (const auto& [name, isDir] : entries) {
      if (isDir) {
        // O_NOFOLLOW matters here: if the folder was swapped for a link since it was examined, the
        // open fails instead of leading out of the tree.
        base::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
          ::closedir(listing);
          return base::PathErr("open", where + "/" + name, errno);
        }
        if (auto s = removeIn(sub.get(), where + "/" + name); !s.ok()) {
          ::closedir(listing);
          return s;
        }
      }
      // A subfolder has been emptied by the call above, as unlinkat removes only empty ones. A
      // name already gone counts as removed.
      if (::unlinkat(fd, name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        // Kept aside because closedir may overwrite errno.
        const int e = errno;
        ::closedir(listing);
        return base::PathErr("unlink", where + "/" + name, e);
      }
    }
    ::closedir(listing);
    return {};
  };
  struct stat st {};
  // Nothing there is success, so a removal can be repeated after it was cut short.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? base::Status() : base::Status(base::PathErr("lstat", path, errno));
  // A link given as the path lands here too, and only the link goes.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("unlink", path, errno);
    return base::SyncDir(base::DirName(path));
  }
  base::Fd rootFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd.valid()) return errno == ENOENT ? base::Status() : base::Status(base::PathErr("open", path, errno));
  if (auto s = removeIn(rootFd.get(), path); !s.ok()) return s;
  rootFd.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("rmdir", path, errno);
  return base::SyncDir(base::DirName(path));
}

// Removes the whole staging root, with every build in it, not just the current one.
base::Status removeServiceStage() {
  auto root = serviceStagingRoot();
  if (!root.ok()) return root.error();
  const std::string clean = base::CleanPOSIX(*root);
  // Guards the recursive delete against a wrong setting: a program data folder of /srv would give
  // /srv/Service, which is refused because the parent is not named zelvane.
  if (base::BaseName(clean) != "Service" || base::BaseName(base::DirName(clean)) != "zelvane") {
    return ErrUnexpectedStagingPath;
  }
  WalkResult w = walkOpen(clean, O_PATH);
  if (w.err) {
    if (w.missing) return {};
    return w.err;
  }
  if (!S_ISDIR(w.st.st_mode)) return ErrUnexpectedStagingPath;
  return removeTreeWithoutLinks(clean);
}

// ---- The polkit action ----

std::string polkitHelperActionPath() {
  return base::JoinPath(Places().polkitActionsDir, std::string(kPolkitHelperAction) + ".policy");
}

base::Status writeHelperPolkitAction(const std::string& stagedPath) {
  // The path goes into XML text, so the characters with a meaning there are replaced; a plain
  // ampersand in a folder name would otherwise make the policy unreadable.
  std::string escaped;
  for (char c : stagedPath) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  // The exec.path annotation ties the action to this one program path. The path contains the build
  // id, so the file has to be written again when another build is staged.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
      "<policyconfig>\n"
      "  <action id=\"" + std::string(kPolkitHelperAction) + "\">\n"
      "    <description>Change the Zelvane background service</description>\n"
      "    <message>Authentication is required to change the Zelvane background service</message>\n"
      "    <defaults>\n"
      "      <allow_any>auth_admin</allow_any>\n"
      "      <allow_inactive>auth_admin</allow_inactive>\n"
      "      <allow_active>auth_admin_keep</allow_active>\n"
      "    </defaults>\n"
      "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + escaped + "</annotate>\n"
      "  </action>\n"
      "</policyconfig>\n";
  if (auto m = makeStageFolders(Places().polkitActionsDir); !m.ok()) return m;
  const std::string path = polkitHelperActionPath();
  if (auto w = base::WriteFileAtomic(path, base::AsBytes(xml), 0644); !w.ok()) return w;
  // polkit must be able to read the file under whatever account it runs, so a failure to set the
  // mode is returned.
  if (::chmod(path.c_str(), 0644) != 0) return base::PathErr("chmod", path, errno);
  return {};
}

// ---- The desktop's launch check ----

namespace {
// Identifies a file in an unchanged state: device and inode say which file, and size and times say
// whether it was altered since it was hashed.
struct LaunchKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  std::int64_t mtime, ctime;
  // The map takes two keys as equal when neither is less, so each field must take part; one left
  // out would let an altered file find the old digest.
  bool operator<(const LaunchKey& o) const {
    return std::tie(dev, ino, size, mtime, ctime) < std::tie(o.dev, o.ino, o.size, o.mtime, o.ctime);
  }
};
// Guards launchCache. It is held for lookup and insertion but not while hashing, so two threads
// may hash the same file, each storing the digest it computed.
std::mutex launchCacheMu;
std::map<LaunchKey, std::string>& launchCache() {
  static std::map<LaunchKey, std::string> m;
  return m;
}
}  // namespace

base::Status verifyTrustedLaunchProgram(const std::string& path, const std::string& imageDigest) {
  // Each folder above the program must be root's alone, since whoever can write to one could put
  // another program under this name. The program itself is checked below, as the walk does not
  // pass it to visit.
  WalkResult w = walkOpen(path, O_RDONLY | O_NONBLOCK, rootOnlyFolder);
  if (w.err) return w.err;
  const struct stat& st = w.st;
  if (!S_ISREG(st.st_mode)) return ErrSourceNotRegular;
  if (st.st_nlink != 1) return ErrHardLinkedExecutable;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || aclLetsOthersWrite(w.fd.get())) {
    return base::Errorf("%w: %s", ErrStageNotProtected, path);
  }
  // Times are joined into nanoseconds: 2 seconds and 5 nanoseconds become 2000000005.
  const LaunchKey key{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  std::string digest;
  {
    std::lock_guard<std::mutex> held(launchCacheMu);
    if (auto it = launchCache().find(key); it != launchCache().end()) digest = it->second;
  }
  if (digest.empty()) {
    // Reads the descriptor the status came from, so key and digest belong to the same file even if
    // the name moves meanwhile.
    auto d = fdSHA256(w.fd.get(), st.st_size);
    if (!d.ok()) return d.error();
    digest = *d;
    std::lock_guard<std::mutex> held(launchCacheMu);
    // Emptied in full when it holds more than 64 entries; the only cost is hashing a program
    // again.
    if (launchCache().size() > 64) launchCache().clear();
    // Stores what the file is, not whether it passed. The comparison below runs on each call, so
    // another imageDigest is judged afresh.
    launchCache()[key] = digest;
  }
  if (!base::EqualFold(digest, imageDigest)) {
    return base::NewError("background service: the helper program is not this build");
  }
  return {};
}

void removeStaleBootstrapCopies(const std::string& self) {
  const std::string dir = Places().bootstrapDir;
  auto list = base::ListDir(dir);
  if (!list.ok()) return;
  const std::string mine = base::BaseName(self);
  for (const std::string& name : *list) {
    // Keeps the running copy and its signature; other names with the prefix are candidates.
    if (!name.starts_with(kBootstrapPrefix) || name == mine || name == mine + ".sig") continue;
    const std::string p = base::JoinPath(dir, name);
    struct stat st {};
    // Only regular files owned by root are removed, and a link is left alone because lstat does
    // not follow it. A failed unlink is ignored, and the next run can try again.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) (void)::unlink(p.c_str());
  }
}

void removeOwnBootstrapCopy(const std::string& self) {
  // Name and folder must both match, so a program started from its staged place does not delete
  // itself. Unlinking a running program is fine on Linux: its content stays until the process
  // ends.
  if (!base::BaseName(self).starts_with(kBootstrapPrefix)) return;
  if (base::CleanPOSIX(base::DirName(self)) != base::CleanPOSIX(Places().bootstrapDir)) return;
  (void)::unlink(self.c_str());
  (void)::unlink((self + ".sig").c_str());
}

}  // namespace zelvane::hostservice
