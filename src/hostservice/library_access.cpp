/*
 * Gives the service's user access to library folders and to the program's data folder through
 * named-user entries in POSIX access lists, and takes those entries away again. A library grant
 * normalises and classifies the roots, checks that the asker can read them, opens the folders
 * above each and then its tree, where walkBelow visits the entries and stateOf decides whether
 * writeGrant has work to do. The root and data folder grants call options.record, when set, before
 * the matching entry is written, so removal can work from the record. Lists are read and written
 * on descriptors opened with links refused. Readiness checks and diagnostic evidence read the same
 * lists and change nothing.
 */
#include "hostservice/library_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "hostservice/asker_access.h"
#include "hostservice/capture.h"
#include "hostservice/places.h"
#include "platform/acl.h"
#include "platform/reparse.h"
#include "platform/volume.h"

namespace zelvane::hostservice {

using platform::AclEntry;
using platform::AclPrincipal;
using platform::AclTag;
using platform::PosixAcl;

namespace {

// The text names a root by number and class; its path travels in the error's RootPath field
// instead. Index 2 of 5 with no class and no cause gives "background service: library access root
// 2 of 5 failed", while index 0 stands for the whole request and drops the "root" part.
std::string errorText(int index, int count, std::string_view rootClass, const base::Error& cause) {
  std::string text = "background service: library access";
  if (index > 0 && count > 0) text = base::Sprintf("%s root %d of %d", text, index, count);
  if (!rootClass.empty()) text += " (" + std::string(rootClass) + ")";
  if (cause) return text + ": " + cause.Text();
  return text + " failed";
}

// Guards the function that volumeProbe returns by reference, so it must be held both to replace
// the probe and to call it. The function-local static is built on first use, which frees it from
// the start-up order of other globals.
std::mutex probeMu;
std::function<std::pair<std::string, std::string>(const std::string&)>& volumeProbe() {
  static std::function<std::pair<std::string, std::string>(const std::string&)> probe;
  return probe;
}

}  // namespace

// The base class is initialised before the members, so errorText and the cause list read rootClass
// and cause before the moves below empty them. Moving either one in the base initialiser would
// leave the fields blank.
LibraryAccessError::LibraryAccessError(std::string stage, int rootIndex, int rootCount, std::string rootPath,
                                       std::string rootClass, std::string fileSystem, base::Error cause)
    : base::ErrorImpl(errorText(rootIndex, rootCount, rootClass, cause),
                      cause ? std::vector<base::Error>{cause} : std::vector<base::Error>{}),
      Stage(std::move(stage)),
      RootIndex(rootIndex),
      RootCount(rootCount),
      RootPath(std::move(rootPath)),
      RootClass(std::move(rootClass)),
      FileSystem(std::move(fileSystem)),
      Cause(std::move(cause)) {}

base::Error libraryAccessError(std::string stage, int rootIndex, int rootCount, std::string rootPath,
                               std::string rootClass, std::string fileSystem, base::Error cause) {
  return base::MakeError<LibraryAccessError>(std::move(stage), rootIndex, rootCount, std::move(rootPath),
                                             std::move(rootClass), std::move(fileSystem), std::move(cause));
}

namespace testhooks {
// Setting an empty function brings classification back to the real mount table.
void SetVolumeProbe(std::function<std::pair<std::string, std::string>(const std::string& path)> probe) {
  std::lock_guard<std::mutex> held(probeMu);
  volumeProbe() = std::move(probe);
}
}  // namespace testhooks

namespace {

// ---- Paths opened without following any link ----

std::vector<std::string> components(const std::string& cleaned) {
  // Runs of slashes and a trailing slash yield no element: "/a//b/" gives "a" and "b", and "/"
  // gives nothing. Elements "." and ".." would be passed on as they are, hence the need for a
  // cleaned path.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < cleaned.size()) {
    while (i < cleaned.size() && cleaned[i] == '/') ++i;
    std::size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    if (j > i) out.emplace_back(cleaned.substr(i, j - i));
    i = j;
  }
  return out;
}

// O_CLOEXEC is added here for every caller, so no descriptor leaks into a program started later. A
// signal that interrupts the open leads to another try, not to a failure.
int retryOpenat(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens an absolute path refusing a link in any of its elements
// (ErrServiceAccessReparsePoint). The result is O_PATH unless forReading:
// reading an access list needs no right on the folder itself.
base::Result<base::Fd> openWithoutLinks(const std::string& path, bool forReading) {
  // The descent starts at the root and holds one descriptor for the folder reached so far, so each
  // name is looked up in a folder already checked and a later rename above it cannot divert the
  // path.
  base::Fd cur(retryOpenat(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
  if (!cur.valid()) return base::PathErr("open", "/", errno);
  const auto comps = components(path);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself. That is why the
    // type is tested on the descriptor afterwards, and why a link in the middle of the path is
    // reported as a link, not as a missing folder.
    base::Fd next(retryOpenat(cur.get(), comps[i].c_str(), O_PATH | O_NOFOLLOW));
    if (!next.valid()) return base::PathErr("open", path, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return base::PathErr("stat", path, errno);
    if (S_ISLNK(st.st_mode)) return base::Errorf("%w", ErrServiceAccessReparsePoint);
    // An O_PATH descriptor cannot list a folder, so the last element is opened a second time for
    // reading. O_NOFOLLOW is repeated and O_NONBLOCK added because the name may have come to mean
    // something else since the check, and opening a pipe could otherwise hang.
    if (i + 1 == comps.size() && forReading && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      base::Fd opened(retryOpenat(cur.get(), comps[i].c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
      // When the second open fails, the loop goes on and the O_PATH descriptor is returned instead
      // of an error; a caller that then lists the folder meets the failure there.
      if (opened.valid()) return opened;
    }
    cur = std::move(next);
  }
  return cur;
}

// ---- Who is who ----

base::Result<uid_t> parseUid(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  // Ten digits are enough for a 32-bit uid and keep strtoull far from overflow. Signs and inner
  // blanks are refused, which strtoull alone would not do for a sign.
  if (t.empty() || t.size() > 10 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::NewError("invalid uid");
  }
  const unsigned long long v = std::strtoull(std::string(t).c_str(), nullptr, 10);
  // The highest 32-bit value is (uid_t)-1, which calls such as chown read as "leave unchanged", so
  // it is no user: "4294967294" passes and "4294967295" is refused.
  if (v >= 0xFFFFFFFFull) return base::NewError("invalid uid");
  return static_cast<uid_t>(v);
}

// The user who asked for the grant: the launcher says who when it runs us
// elevated.
uid_t requestingUid() {
  // The first variable that parses wins. An unset or malformed one is passed over, and with
  // neither usable the process's own real uid is taken.
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    if (const char* v = std::getenv(name)) {
      if (auto u = parseUid(v); u.ok()) return *u;
    }
  }
  return ::getuid();
}

// A uid whose lookup fails still gets a principal, with its uid filled in, so access can be judged
// for an account the user database does not answer for.
AclPrincipal principalOrBare(uid_t uid) {
  auto p = platform::PrincipalOf(uid);
  if (p.ok()) return *p;
  AclPrincipal bare;
  bare.uid = uid;
  return bare;
}

// Gives an empty string on any failure. That is a meaningful answer here: under() holds nothing to
// be inside an empty folder, so no ancestor then counts as part of the owner's home.
std::string homeOf(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 for an unknown user as well, leaving found null, so both must be tested.
  // The strings in pw point into buf, and the path is copied out before buf goes.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !found->pw_dir) return {};
  return base::CleanPOSIX(found->pw_dir);
}

// A folder counts as under itself. The slash test after the prefix keeps siblings apart:
// "/home/ab" starts with "/home/a" but is not under it. "/" needs its own case because the slash
// is already part of the prefix.
bool under(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Folders no library root may be: the system's own trees and the shared
// parents of everyone's folders.
bool isSystemFolder(const std::string& path) {
  // The exact list refuses a folder but not what lies in it: "/mnt" is refused and "/mnt/disk" is
  // not. The tree list refuses everything beneath as well, so "/var/lib/x" fails. Moving "/" or
  // "/home" to the trees would refuse every root or every user's home.
  static constexpr std::string_view kExact[] = {"/", "/home", "/tmp", "/media", "/mnt", "/opt", "/srv", "/root", "/var/tmp"};
  static constexpr std::string_view kTrees[] = {"/proc", "/sys", "/dev", "/run", "/etc", "/boot", "/usr", "/bin",
                                                "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/var/lib",
                                                "/var/cache", "/var/log", "/var/spool", "/var/run", "/var/lock"};
  for (std::string_view e : kExact) {
    if (path == e) return true;
  }
  for (std::string_view t : kTrees) {
    if (under(path, std::string(t))) return true;
  }
  return false;
}

// ---- Entries ----

unsigned fileRights(unsigned folderRights) { return folderRights & ~platform::kAclExecute; }

// Each class takes its own entry where the list has one and the mode bits otherwise. The GroupObj
// entry has to come first: once a list has a mask, the group bits of the mode show that mask and
// not the group's rights. With an empty list and mode 0750 the result is 0750.
mode_t modeOfAcl(const PosixAcl& acl, mode_t fallback) {
  const auto bits = [&](AclTag t, int shift) {
    const AclEntry* e = acl.find(t);
    return static_cast<mode_t>((e ? e->perms : (fallback >> shift) & 7) << shift);
  };
  return bits(AclTag::UserObj, 6) | bits(AclTag::GroupObj, 3) | bits(AclTag::Other, 0);
}

// POSIX lists have no deny entries. A named entry with no rights has that effect, because it is
// matched ahead of the group and other entries, and this code reads it as the owner's refusal.
bool isDeny(const PosixAcl& acl, uid_t uid) {
  const AclEntry* e = acl.find(AclTag::User, uid);
  return e && e->perms == 0;
}

// Judges the named entry by what it really yields, not by the rights written in it. A user without
// such an entry holds nothing here, even if a group or everyone's rights would let them in.
bool effectiveHolds(const PosixAcl& acl, uid_t uid, unsigned want) {
  const auto eff = platform::NamedUserEffective(acl, uid);
  return eff && (*eff & want) == want;
}

// What a grant puts on each folder and file of its tree.
struct GrantKind {
  unsigned rights = 0;           // on folders; files get them without execute
  bool inheritable = true;       // folders get a default entry too
  std::optional<uid_t> ownerEntry;  // the data folder's default list names the owner
};

// The default list a granted folder gets.
PosixAcl defaultListFor(const PosixAcl& existing, const PosixAcl& access, mode_t mode, uid_t uid, const GrantKind& k) {
  // The ordinary case adds one user to the default list. The folder's own access rights serve as
  // the base, so a folder that had no default list gets one matching its present mode.
  if (!k.ownerEntry) return platform::WithNamedUser(existing, uid, k.rights, modeOfAcl(access, mode));
  // The data folder's list is private to the service and the owner: what
  // either makes in it is the other's too, and nobody else's.
  // A default list the owner set already keeps its own class entries (and
  // so comes back whole at removal); only our two users join it.
  PosixAcl d = existing;
  // Overwrites an entry with the same tag and id or appends a new one, which keeps each tag and id
  // pair single as the kernel demands.
  const auto set = [&d](AclTag t, std::uint32_t id, unsigned perms) {
    if (AclEntry* e = d.find(t, id)) {
      e->perms = perms;
    } else {
      d.entries.push_back({t, id, perms});
    }
  };
  // A new default list starts closed to the group and to others, so what is later made in the data
  // folder is not open to them. The owner class keeps full rights.
  if (existing.empty()) {
    set(AclTag::UserObj, 0, 7);
    set(AclTag::GroupObj, 0, 0);
    set(AclTag::Other, 0, 0);
  }
  set(AclTag::User, uid, k.rights);
  set(AclTag::User, *k.ownerEntry, 7);
  // Named entries take effect through the mask, so it is rebuilt as the union of their rights. The
  // owner's entry has just been set to 7, hence the mask comes out as 7 and cuts neither of the
  // two.
  unsigned mask = 0;
  for (const AclEntry& e : d.entries) {
    if (e.tag == AclTag::User || e.tag == AclTag::Group) mask |= e.perms;
  }
  set(AclTag::Mask, 0, mask);
  return d;
}

// Whether the entry (and a folder's default list) already carries the
// grant: the access entry through the mask, the default entry itself.
enum class EntryState { Present, Absent, Denied };

// The def list stays empty for a file, which has no default list, and for a folder when the caller
// did not ask for it.
struct EntryLists {
  PosixAcl access;
  PosixAcl def;
};

EntryState stateOf(const EntryLists& l, bool dir, uid_t uid, const GrantKind& k) {
  // The refusal is tested first. An entry without rights also fails the checks below and would
  // come out as Absent, and writeGrant would then overwrite it.
  if (isDeny(l.access, uid) || (dir && isDeny(l.def, uid))) return EntryState::Denied;
  // A file is asked for the folder's rights less execute: where a folder needs r-x, a file in it
  // needs r--.
  const unsigned want = dir ? k.rights : fileRights(k.rights);
  if (!effectiveHolds(l.access, uid, want)) return EntryState::Absent;
  if (dir && k.inheritable) {
    if (!effectiveHolds(l.def, uid, k.rights)) return EntryState::Absent;
    // In the data folder the owner's default entry is part of the grant. If it is missing the
    // state is Absent even though the service's own entries are complete, so the next grant
    // repairs it.
    if (k.ownerEntry && !effectiveHolds(l.def, *k.ownerEntry, 7)) return EntryState::Absent;
  }
  return EntryState::Present;
}

// The caller says whether the default list is wanted. Files must be read with dir false, and
// removal also uses false for folders whose default list it leaves alone.
base::Result<EntryLists> readLists(int fd, bool dir, const std::string& path) {
  EntryLists l;
  auto a = platform::ReadAccessAcl(fd, path);
  if (!a.ok()) return a.error();
  l.access = std::move(*a);
  if (dir) {
    auto d = platform::ReadDefaultAcl(fd, path);
    if (!d.ok()) return d.error();
    l.def = std::move(*d);
  }
  return l;
}

base::Status writeGrant(int fd, const struct stat& st, const EntryLists& l, uid_t uid, const GrantKind& k,
                        const std::string& path) {
  const bool dir = S_ISDIR(st.st_mode);
  const unsigned want = dir ? k.rights : fileRights(k.rights);
  // Rights already effective are left as they are, so repeating a grant does not rewrite the list.
  // If the default list below then fails to be written, the access entry stays in place.
  if (!effectiveHolds(l.access, uid, want)) {
    ZV_TRY(platform::WriteAccessAcl(fd, platform::WithNamedUser(l.access, uid, want, st.st_mode), path));
  }
  if (dir && k.inheritable) {
    PosixAcl def = defaultListFor(l.def, l.access, st.st_mode, uid, k);
    // Comparing before writing makes a repeat grant a no-op, and an entry with a complete access
    // list but an incomplete default list gets just the second write.
    if (!(def == l.def)) ZV_TRY(platform::WriteDefaultAcl(fd, def, path));
  }
  return base::Ok();
}

// ---- The walk ----

struct WalkCounts {
  // For a grant, walked counts entries that carry it at the end, whether they had it before or
  // not. Entries passed over go into skipped, by the walk itself or by the visitor. Removal fills
  // these counts but does not read them.
  std::int64_t walked = 0;
  std::int64_t skipped = 0;
};

// Each level keeps descriptors open and uses stack, so the recursion is bounded. The top folder is
// listed at depth 0; a folder found while listing at depth 512 is skipped, though files at that
// level are still visited.
constexpr int kMaxWalkDepth = 512;

using Visitor = std::function<base::Status(int fd, const struct stat& st, const std::string& path, bool* descend)>;

// Every folder and file below dirfd (not dirfd itself), folders before
// their contents: no link is followed, no other mount entered, nothing but
// folders and regular files opened.
base::Status walkBelow(int dirfd, const std::string& path, const platform::MountKey& mount, int depth,
                       const Visitor& visit, WalkCounts& counts) {
  // Opening "." gives a descriptor with its own read position that fdopendir can own, while dirfd
  // stays with the caller for the openat calls below.
  int listFd = retryOpenat(dirfd, ".", O_RDONLY | O_DIRECTORY);
  if (listFd < 0) return base::PathErr("open", path, errno);
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    // The close that follows may change errno, so the cause is saved first.
    const int e = errno;
    ::close(listFd);
    return base::PathErr("open", path, e);
  }
  // Releases the listing on every way out, including the early returns. closedir also closes
  // listFd, so it must not be closed again.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    // readdir returns null both at the end and on an error. Errno, cleared before each call, is
    // what tells them apart; a stale value would turn a normal end into a failure.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) return base::PathErr("read folder", path, errno);
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
    unsigned char type = ent->d_type;
    // Some file systems leave the type out of the listing, so it is looked up without following a
    // link. DT_LNK serves here for everything that is neither a folder nor a regular file, since
    // all of those are skipped alike.
    if (type == DT_UNKNOWN) {
      struct stat lst {};
      if (::fstatat(dirfd, ent->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return base::PathErr("lstat", child, errno);
      }
      type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISREG(lst.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) {
      ++counts.skipped;
      continue;
    }
    const bool dir = type == DT_DIR;
    // The name may have changed since it was listed, so the open refuses links again, insists on a
    // folder where one was listed, and does not block if a pipe has taken its place.
    base::Fd fd(retryOpenat(dirfd, ent->d_name,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (dir ? O_DIRECTORY : 0)));
    if (!fd.valid()) {
      // Gone since the listing, or turned into a link or something else.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO) {
        ++counts.skipped;
        continue;
      }
      // Any other failure, such as a refused permission, ends the walk instead of leaving a gap in
      // the tree unnoticed.
      return base::PathErr("open", child, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", child, errno);
    // The listing's type was about the name; this one is about the object now open, which is what
    // the visitor will change.
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      ++counts.skipped;
      continue;
    }
    if (dir) {
      // A folder on which something else is mounted has a different key from the walk's start and
      // is skipped together with its contents. So a drive mounted inside a granted folder is not
      // reached by the walk.
      auto key = platform::MountKeyOf(fd.get());
      if (!key.ok()) return key.error();
      if (!(*key == mount) || depth >= kMaxWalkDepth) {
        ++counts.skipped;
        continue;
      }
    }
    bool descend = dir;
    // The visitor sees a folder before its contents and may clear descend to keep the walk out.
    // Its first error ends the whole walk, and entries changed up to then stay changed.
    ZV_TRY(visit(fd.get(), st, child, &descend));
    if (dir && descend) ZV_TRY(walkBelow(fd.get(), child, mount, depth + 1, visit, counts));
  }
  return base::Ok();
}

// The grant on every entry below a granted folder that the owner can read
// (folders: read and enter), asked of the kernel as the owner when a
// checker is given.
base::Status grantBelow(int rootFd, const std::string& path, uid_t uid, const AclPrincipal& owner,
                        const GrantKind& k, WalkCounts& counts, AskerAccess* asker = nullptr) {
  // The key of the granted folder itself is the reference, so the walk stays on the mount where it
  // began.
  auto mount = platform::MountKeyOf(rootFd);
  if (!mount.ok()) return mount.error();
  const Visitor visit = [&](int fd, const struct stat& st, const std::string& child, bool* descend) -> base::Status {
    const bool dir = S_ISDIR(st.st_mode);
    auto lists = readLists(fd, dir, child);
    if (!lists.ok()) return lists.error();
    const unsigned ownerWants = dir ? (platform::kAclRead | platform::kAclExecute) : platform::kAclRead;
    bool ownerReads;
    // With a checker the kernel answers for the asking user. Without one the answer is worked out
    // from the entry's list, mode and the owner's principal.
    if (asker != nullptr) {
      auto checked = asker->checkFd(fd, dir ? (R_OK | X_OK) : R_OK);
      if (!checked.ok()) return checked.error();
      ownerReads = *checked == 0;
    } else {
      ownerReads = platform::AclAllows(lists->access, st, owner, ownerWants);
    }
    // What the owner cannot read must not become readable through the service, so the entry is
    // counted as skipped. A folder is not entered either, although entries deeper down might pass
    // by themselves.
    if (!ownerReads) {
      ++counts.skipped;
      *descend = false;
      return base::Ok();
    }
    switch (stateOf(*lists, dir, uid, k)) {
      // A folder that already has the grant is still entered, because entries below it may lack
      // theirs, for instance files moved in from elsewhere.
      case EntryState::Present:
        break;
      case EntryState::Denied:
        // The owner shut the service out of this one on purpose.
        ++counts.skipped;
        *descend = false;
        return base::Ok();
      case EntryState::Absent:
        ZV_TRY(writeGrant(fd, st, *lists, uid, k, child));
        break;
    }
    // Reached after a Present entry and after a successful write alike, so a second grant of an
    // unchanged tree reports the same number as the first.
    ++counts.walked;
    return base::Ok();
  };
  return walkBelow(rootFd, path, *mount, 0, visit, counts);
}

// ---- Single paths ----

base::Result<bool> presentOn(const std::string& path, uid_t uid, const GrantKind& k) {
  // A check of one path that changes nothing, so a descriptor without read rights is enough.
  auto fd = openWithoutLinks(path, false);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::PathErr("stat", path, errno);
  const bool dir = S_ISDIR(st.st_mode);
  auto lists = readLists(fd->get(), dir, path);
  if (!lists.ok()) return lists.error();
  switch (stateOf(*lists, dir, uid, k)) {
    case EntryState::Present: return true;
    // A refusal comes back as an error and not as false. This is what stops ensureOn, which would
    // take false as leave to write the entry.
    case EntryState::Denied: return base::Errorf("%w", ErrServiceIdentityDenied);
    case EntryState::Absent: return false;
  }
  return false;
}

// Checks, writes, then checks again. True means the grant is in place, whether it was there before
// or was written now; there is no successful false.
base::Result<bool> ensureOn(const std::string& path, uid_t uid, const GrantKind& k) {
  auto present = presentOn(path, uid, k);
  if (!present.ok()) return present.error();
  if (*present) return true;
  auto fd = openWithoutLinks(path, true);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::PathErr("stat", path, errno);
  auto lists = readLists(fd->get(), S_ISDIR(st.st_mode), path);
  if (!lists.ok()) return lists.error();
  ZV_TRY(writeGrant(fd->get(), st, *lists, uid, k, path));
  // The path is opened afresh for the second check. A list the file system accepted but did not
  // keep, or a name that now leads to another folder, shows up here as an error instead of a
  // reported success.
  auto again = presentOn(path, uid, k);
  if (!again.ok()) return again.error();
  if (!*again) return base::Errorf("%w", ErrGrantNotPresentAfterReadback);
  return true;
}

GrantKind rootKind() { return GrantKind{kLibraryRootRights, true, std::nullopt}; }
// Ancestors get no default entry: the service must be able to pass through them, but new things
// made there should not inherit its entry.
GrantKind ancestorKind() { return GrantKind{kAncestorRights, false, std::nullopt}; }

// Whether the service user can search a folder already (its own rights,
// a group's or everyone's).
base::Result<bool> serviceCanSearch(const std::string& path, const AclPrincipal& service) {
  // Judges all the ways in, not just a named entry. A folder with search for everyone, as with
  // mode 0755, therefore needs no grant, unless an entry of the service's own says otherwise.
  auto fd = openWithoutLinks(path, false);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::PathErr("stat", path, errno);
  auto acl = platform::ReadAccessAcl(fd->get(), path);
  if (!acl.ok()) return acl.error();
  return platform::AclAllows(*acl, st, service, platform::kAclExecute);
}

// The ancestors that may get the search entry: never "/", "/home" or
// "/tmp"; only inside the owner's home or on the mount of the folder they
// lead to.
base::Result<std::vector<std::string>> grantableAncestors(const std::string& target, const std::string& ownerHome,
                                                          bool sameMountAllowed) {
  // For a target "/home/u/media/films" and the home "/home/u", "/home" is passed over while
  // "/home/u" and "/home/u/media" qualify. An ancestor that meets neither condition is left out
  // without an error.
  auto all = serviceProfileAncestors(target);
  if (!all.ok()) return all.error();
  std::optional<platform::MountKey> targetMount;
  if (sameMountAllowed) {
    auto fd = openWithoutLinks(target, false);
    if (!fd.ok()) return fd.error();
    auto key = platform::MountKeyOf(fd->get());
    if (!key.ok()) return key.error();
    targetMount = *key;
  }
  std::vector<std::string> out;
  for (const std::string& a : *all) {
    if (a == "/" || a == "/home" || a == "/tmp") continue;
    bool allowed = under(a, ownerHome);
    // The mount is compared just for ancestors outside the home, and only if the caller allows it.
    // The data folder's grant does not, so there the home is the one place where ancestors are
    // opened.
    if (!allowed && targetMount) {
      auto fd = openWithoutLinks(a, false);
      if (!fd.ok()) return fd.error();
      auto key = platform::MountKeyOf(fd->get());
      if (!key.ok()) return key.error();
      allowed = *key == *targetMount;
    }
    if (allowed) out.push_back(a);
  }
  return out;
}

// Gives the service user search on the ancestors that lack it, recording
// each before it is written.
base::Status grantAncestors(const std::string& target, const std::string& ownerHome, bool sameMountAllowed,
                            uid_t uid, const std::string& sid, const LibraryAccessOptions& options,
                            std::vector<ManagedAccessGrant>& made) {
  auto list = grantableAncestors(target, ownerHome, sameMountAllowed);
  if (!list.ok()) return list.error();
  const AclPrincipal service = principalOrBare(uid);
  // The list runs from the top down, so an outer folder is dealt with before the ones inside it.
  for (const std::string& a : *list) {
    auto can = serviceCanSearch(a, service);
    if (!can.ok()) return base::Errorf("profile ancestor %s: %w", a, can.error());
    if (*can) continue;
    ManagedAccessGrant g{a, kGrantProfileAncestor, sid};
    // Two roots may share an ancestor; one that was handled for an earlier root is not recorded
    // twice.
    if (std::find(made.begin(), made.end(), g) != made.end()) continue;
    // Recording comes before writing because a stop in between then leaves a record without an
    // entry, which removal passes over without a change. The reverse order could leave an entry
    // that no record mentions.
    if (options.record) ZV_TRY(options.record(g));
    made.push_back(g);
    auto ok = ensureOn(a, uid, ancestorKind());
    if (!ok.ok()) return base::Errorf("profile ancestor %s: %w", a, ok.error());
  }
  return base::Ok();
}

// The sid is the uid in decimal, so uid 998 is kept as "998" in grants and evidence.
struct ServiceIdentity {
  uid_t uid = 0;
  std::string sid;
};

base::Result<ServiceIdentity> serviceIdentity() {
  auto uid = serviceUID();
  if (!uid.ok()) return uid.error();
  return ServiceIdentity{*uid, std::to_string(*uid)};
}

// A grant of a whole tree: the folder's own entries, then every entry below
// it that the owner can read.
base::Status grantTree(const std::string& path, uid_t uid, const AclPrincipal& owner, const GrantKind& k,
                       WalkCounts& counts, AskerAccess* asker = nullptr) {
  // The walk below does not visit its starting folder, so that one is handled here. Doing it first
  // also puts its default list in place, and files created during the walk inherit the entry.
  auto ok = ensureOn(path, uid, k);
  if (!ok.ok()) return ok.error();
  auto fd = openWithoutLinks(path, true);
  if (!fd.ok()) return fd.error();
  return grantBelow(fd->get(), path, uid, owner, k, counts, asker);
}

}  // namespace

LibraryAccessOptions LibraryAccessOptions::recordingInConfig(const std::string& dataDir, const std::string& ownerSID) {
  LibraryAccessOptions o;
  // The folder and owner are captured by value, so the returned options may outlive the arguments.
  // Each grant is persisted on its own, as the callers record one at a time.
  o.record = [dataDir, ownerSID](const ManagedAccessGrant& g) { return persistManagedAccess(dataDir, ownerSID, {g}); };
  return o;
}

// ---- Roots ----

base::Result<std::vector<std::string>> normalizeServiceLibraryRoots(const std::vector<std::string>& roots) {
  const int count = static_cast<int>(roots.size());
  // Index 0 marks a fault of the request as a whole; single roots are numbered from 1.
  if (roots.size() > kMaxLibraryRoots) {
    return libraryAccessError("request_validation", 0, count, "", "", "", base::NewError("too many library roots"));
  }
  std::vector<std::string> out;
  std::size_t total = 0;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const std::string& raw = roots[i];
    const auto fail = [&](const std::string& shown, const char* why) {
      return libraryAccessError("request_validation", index, count, shown, "", "", base::NewError(why));
    };
    if (base::TrimSpace(raw).empty()) return fail(raw, "empty library root");
    if (raw.empty() || raw[0] != '/') return fail(raw, "library root must be absolute");
    // Two leading slashes (and not three) name a network path; the clean
    // would fold them into one.
    const bool network = raw.size() > 2 && raw[1] == '/' && raw[2] != '/';
    std::string cleaned = base::CleanPOSIX(raw);
    // Puts back the slash that cleaning folded away, so that "//nas/share" still starts with two
    // and is later classified as remote. "///a" is an ordinary path and stays "/a".
    if (network) cleaned = "/" + cleaned;
    // The size is added up before repeats are dropped, so a root sent many times counts each time
    // against the limit.
    total += cleaned.size();
    if (total > kMaxLibraryRootBytes) return fail(cleaned, "library-root request is too large");
    // Paths on Linux differ by letter case: only exact repeats are one root.
    if (std::find(out.begin(), out.end(), cleaned) == out.end()) out.push_back(cleaned);
  }
  return out;
}

ClassifiedRoot classifyServiceLibraryRoot(const std::string& path) {
  ClassifiedRoot r;
  r.Path = path;
  // The class to start from, kept by every failure that comes before the folder and its file
  // system are known.
  r.Class = kRootClassUnavailable;
  static const char kRemote[] = "remote and mapped library roots are not supported by the local service identity";
  if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    r.Class = kRootClassRemote;
    r.Err = base::NewError(kRemote);
    return r;
  }
  // Judged from the text alone, before anything is opened.
  if (isSystemFolder(path)) {
    r.Err = base::NewError("library root is a system folder");
    return r;
  }
  auto fd = openWithoutLinks(path, false);
  if (!fd.ok()) {
    if (base::Is(fd.error(), ErrServiceAccessReparsePoint)) {
      r.Err = base::Errorf("inspect library root: %w", fd.error());
    } else if (base::ErrnoOf(fd.error()) == ENOENT) {
      // A missing folder gets its own error, because prepareServiceLibraryRoots treats that case
      // as a drive not plugged in and goes on. Every other failure ends the request.
      r.Err = base::Errorf("inspect library root: %w", ErrLibraryRootMissing);
    } else {
      r.Err = base::Errorf("inspect library root: %w", fd.error());
    }
    return r;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    r.Err = base::Errorf("inspect library root: %w", base::PathErr("stat", path, errno));
    return r;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.Class = kRootClassNotDirectory;
    r.Err = base::NewError("library root is not a directory");
    return r;
  }
  std::pair<std::string, std::string> probed;
  {
    // The probe runs while the lock is held, so a probe that itself calls SetVolumeProbe would
    // deadlock.
    std::lock_guard<std::mutex> held(probeMu);
    if (volumeProbe()) probed = volumeProbe()(path);
  }
  if (!probed.first.empty()) {
    r.FileSystem = probed.first;
    r.VolumePath = probed.second;
  } else {
    auto key = platform::MountKeyOf(fd->get());
    auto mounts = platform::VolumeSystem().Mounts();
    if (!key.ok() || !mounts.ok()) {
      r.Err = base::Errorf("resolve library volume: %w", !key.ok() ? key.error() : mounts.error());
      return r;
    }
    // With a mount id the match is exact. Without one the longest mount point above the path wins:
    // of "/" and "/mnt/a", the path "/mnt/a/films" takes the second. At equal length the later
    // entry wins, since a later mount on the same place hides the earlier one.
    const platform::MountEntry* best = nullptr;
    for (const auto& m : *mounts) {
      if (key->hasMountId) {
        if (static_cast<std::uint64_t>(m.id) == key->mountId) best = &m;
      } else if (under(path, m.mountPoint) && (!best || m.mountPoint.size() >= best->mountPoint.size())) {
        best = &m;
      }
    }
    if (!best) {
      r.Err = base::Errorf("resolve library volume: %w", base::NewError("no mount holds the path"));
      return r;
    }
    r.VolumePath = best->mountPoint;
    r.FileSystem = best->fsType;
  }
  // Comes after the mount is known, so a network share mounted at an ordinary local path is
  // refused just like one written with two slashes.
  if (platform::IsNetworkFileSystem(r.FileSystem)) {
    r.Class = kRootClassRemote;
    r.Err = base::NewError(kRemote);
    return r;
  }
  static constexpr std::string_view kNoAcls[] = {"vfat", "msdos", "exfat", "fat", "iso9660", "udf", "fuseblk", "ntfs"};
  bool refused = std::find(std::begin(kNoAcls), std::end(kNoAcls), r.FileSystem) != std::end(kNoAcls);
  if (!refused && ::fgetxattr(fd->get(), "system.posix_acl_access", nullptr, 0) < 0 &&
      (errno == EOPNOTSUPP || errno == ENOTSUP)) {
    refused = true;
  }
  if (refused) {
    r.Class = kRootClassNoAcls;
    r.Err = base::NewError("library filesystem does not support persistent access control lists");
    return r;
  }
  // Success is the local class with Err left empty; callers test Err.
  r.Class = kRootClassLocal;
  return r;
}

// All or nothing: the first root with an error other than a missing folder fails the call. If
// every root is missing, the result is an empty list and no error, with the number in skipped.
base::Result<std::vector<PreparedLibraryRoot>> prepareServiceLibraryRoots(const std::vector<std::string>& roots,
                                                                          std::int64_t* skipped) {
  if (skipped) *skipped = 0;
  auto cleaned = normalizeServiceLibraryRoots(roots);
  if (!cleaned.ok()) return cleaned.error();
  std::vector<PreparedLibraryRoot> out;
  const int count = static_cast<int>(cleaned->size());
  for (int i = 0; i < count; ++i) {
    ClassifiedRoot c = classifyServiceLibraryRoot((*cleaned)[static_cast<std::size_t>(i)]);
    if (c.Err && base::Is(c.Err, ErrLibraryRootMissing)) {
      // An unplugged drive's root: nothing to grant now, the next grant
      // will reach it.
      if (skipped) ++*skipped;
      continue;
    }
    // The number is the place in the normalised list. If "/a", "/a", "/b" were sent and "/b"
    // fails, it is reported as root 2 of 2.
    if (c.Err) return libraryAccessError("root_classification", i + 1, count, c.Path, c.Class, c.FileSystem, c.Err);
    out.push_back({c.Path, c.Class, c.VolumePath, c.FileSystem});
  }
  return out;
}

// Looks at each root's own lists and neither at the entries below nor at the ancestors, which
// keeps it cheap. An empty list is ready. A root where the service is refused gives an error, not
// false.
base::Result<bool> serviceLibraryRootsReady(const std::vector<PreparedLibraryRoot>& roots) {
  auto id = serviceIdentity();
  if (!id.ok()) return id.error();
  const int count = static_cast<int>(roots.size());
  for (int i = 0; i < count; ++i) {
    const auto& r = roots[static_cast<std::size_t>(i)];
    auto present = presentOn(r.Path, id->uid, rootKind());
    if (!present.ok()) {
      return libraryAccessError("grant_inspection", i + 1, count, r.Path, r.Class, r.FileSystem, present.error());
    }
    if (!*present) return false;
  }
  return true;
}

ServiceAccessGrants grantServiceReadPathsTracked(const std::vector<std::string>& roots,
                                                 const LibraryAccessOptions& options) {
  ServiceAccessGrants out;
  auto prepared = prepareServiceLibraryRoots(roots, &out.SkippedRoots);
  if (!prepared.ok()) {
    out.Err = prepared.error();
    return out;
  }
  auto id = serviceIdentity();
  if (!id.ok()) {
    out.Err = id.error();
    return out;
  }
  // An explicit owner in the options wins; otherwise it is the user who launched the elevated
  // process.
  const uid_t ownerUid = options.owner.value_or(requestingUid());
  const AclPrincipal owner = principalOrBare(ownerUid);
  const std::string home = options.ownerHome ? base::CleanPOSIX(*options.ownerHome) : homeOf(ownerUid);
  const int count = static_cast<int>(prepared->size());
  // A grant opens only what its asker may read already: every root is
  // asked of the kernel as that user, before anything is changed, and the
  // walk below each asks again for every entry.
  auto asker = AskerAccess::Start(ownerUid);
  if (!asker.ok()) {
    out.Err = libraryAccessError("root_classification", 0, count, "", "", "", asker.error());
    return out;
  }
  // A loop of its own, so that one unreadable root among several stops the request before the
  // first list is written.
  for (int i = 0; i < count; ++i) {
    const auto& r = (*prepared)[static_cast<std::size_t>(i)];
    auto may = (*asker)->checkPath(r.Path, R_OK | X_OK);
    if (!may.ok() || *may != 0) {
      out.Err = libraryAccessError("root_classification", i + 1, count, r.Path, r.Class, r.FileSystem,
                                   may.ok() ? base::Errorf("%w (%s)", ErrAskerCannotReadRoot, base::SyscallErr("access", *may).Text())
                                            : may.error());
      return out;
    }
  }
  for (int i = 0; i < count; ++i) {
    const auto& r = (*prepared)[static_cast<std::size_t>(i)];
    const auto fail = [&](const base::Error& cause) {
      out.Err = libraryAccessError("acl_write", i + 1, count, r.Path, r.Class, r.FileSystem, cause);
    };
    // The folders above come first, since an entry on the root is of no use to a service that
    // cannot reach it.
    if (auto s = grantAncestors(r.Path, home, true, id->uid, id->sid, options, out.Grants); !s.ok()) {
      fail(s.error());
      return out;
    }
    ManagedAccessGrant g{r.Path, kGrantMediaLibraryRoot, id->sid};
    if (options.record) {
      if (auto s = options.record(g); !s.ok()) {
        fail(s.error());
        return out;
      }
    }
    // Added before the tree is touched. If the grant fails halfway, the returned list already
    // names this root, and the caller can take back what was written.
    out.Grants.push_back(g);
    WalkCounts counts;
    base::Status s = grantTree(r.Path, id->uid, owner, rootKind(), counts, asker->get());
    // The counts are added before the result is tested, so a failed grant still reports how far it
    // came.
    out.WalkedEntries += counts.walked;
    out.SkippedEntries += counts.skipped;
    if (!s.ok()) {
      fail(s.error());
      return out;
    }
  }
  return out;
}

// ---- The data folder ----

base::Result<std::vector<std::string>> serviceProfileAncestors(const std::string& dataDir) {
  auto abs = base::Absolute(dataDir);
  if (!abs.ok()) return abs.error();
  std::vector<std::string> out;
  // For "/home/u/app/data" this collects "/home/u/app", "/home/u" and "/home", which are then
  // reversed to run from the top down. The folder itself and "/" are not in the list.
  std::string cur = base::DirName(*abs);
  while (!cur.empty() && cur != "/" && cur != ".") {
    out.push_back(cur);
    const std::string parent = base::DirName(cur);
    // A path that is its own parent would keep the loop running for ever.
    if (parent == cur) break;
    cur = parent;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

ServiceAccessGrants grantServiceRuntimeAccess(const std::string& dataDir, const LibraryAccessOptions& options) {
  ServiceAccessGrants out;
  auto id = serviceIdentity();
  if (!id.ok()) {
    out.Err = id.error();
    return out;
  }
  auto abs = base::Absolute(dataDir);
  if (!abs.ok()) {
    out.Err = base::Errorf("profile data: %w", abs.error());
    return out;
  }
  const std::string data = *abs;
  uid_t ownerUid = 0;
  // Without an explicit owner the data folder's own owner is taken. Unlike for library roots, the
  // user who launched the process does not matter here.
  if (options.owner) {
    ownerUid = *options.owner;
  } else {
    auto fd = openWithoutLinks(data, false);
    struct stat st {};
    if (!fd.ok() || ::fstat(fd->get(), &st) != 0) {
      out.Err = base::Errorf("profile data: %w", fd.ok() ? base::PathErr("stat", data, errno) : fd.error());
      return out;
    }
    ownerUid = st.st_uid;
  }
  const std::string home = options.ownerHome ? base::CleanPOSIX(*options.ownerHome) : homeOf(ownerUid);
  // The false keeps ancestor entries inside the owner's home, even where the data folder shares a
  // mount with folders outside it.
  if (auto s = grantAncestors(data, home, false, id->uid, id->sid, options, out.Grants); !s.ok()) {
    out.Err = s.error();
    return out;
  }
  ManagedAccessGrant g{data, kGrantProfileData, id->sid};
  if (options.record) {
    if (auto s = options.record(g); !s.ok()) {
      out.Err = base::Errorf("profile data: %w", s.error());
      return out;
    }
  }
  out.Grants.push_back(g);
  WalkCounts counts;
  // Naming the owner in the kind gives them a default entry as well, so files the service makes in
  // the folder stay open to them.
  const GrantKind kind{kProfileDataRights, true, ownerUid};
  // No checker is passed, so the owner's reach is worked out from the lists and not asked of the
  // kernel.
  base::Status s = grantTree(data, id->uid, principalOrBare(ownerUid), kind, counts);
  out.WalkedEntries = counts.walked;
  out.SkippedEntries = counts.skipped;
  if (!s.ok()) out.Err = base::Errorf("profile data: %w", s.error());
  return out;
}

base::Result<bool> serviceRuntimeAccessReady(const std::string& dataDir) {
  auto id = serviceIdentity();
  if (!id.ok()) return id.error();
  auto abs = base::Absolute(dataDir);
  if (!abs.ok()) return abs.error();
  auto ancestors = serviceProfileAncestors(*abs);
  if (!ancestors.ok()) return ancestors.error();
  const AclPrincipal service = principalOrBare(id->uid);
  // Asks about every ancestor, including those that grantAncestors may not open, such as "/home".
  // One closed folder on the way is enough to keep the service out, whatever the data folder's own
  // list says.
  for (const std::string& a : *ancestors) {
    auto can = serviceCanSearch(a, service);
    if (!can.ok()) return can.error();
    if (!*can) return false;
  }
  auto fd = openWithoutLinks(*abs, false);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::PathErr("stat", *abs, errno);
  // The owner entry is checked for whoever owns the folder now, so after a change of owner the
  // answer is false until the grant is made again.
  return presentOn(*abs, id->uid, GrantKind{kProfileDataRights, true, st.st_uid});
}

// ---- Single paths ----

base::Result<bool> servicePathGrantPresent(const std::string& path, uid_t uid, unsigned want, bool inheritable) {
  return presentOn(path, uid, GrantKind{want, inheritable, std::nullopt});
}

base::Result<bool> ensureServicePathGrant(const std::string& path, uid_t uid, unsigned want, bool inheritable) {
  ZV_TRY(rejectServiceAccessReparsePoint(path));
  return ensureOn(path, uid, GrantKind{want, inheritable, std::nullopt});
}

// Any failure to open is returned, so a missing path is refused here as well as a linked one.
base::Status rejectServiceAccessReparsePoint(const std::string& path) {
  auto fd = openWithoutLinks(base::CleanPOSIX(path), false);
  if (!fd.ok()) return fd.error();
  return base::Ok();
}

// Looks for the entry and not for its rights, in both lists. An entry without any rights therefore
// counts too, which suits the check after removal that nothing of the service is left.
base::Result<bool> servicePathHasAllowedACE(const std::string& path, uid_t uid) {
  auto fd = openWithoutLinks(path, false);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::PathErr("stat", path, errno);
  auto lists = readLists(fd->get(), S_ISDIR(st.st_mode), path);
  if (!lists.ok()) return lists.error();
  return lists->access.find(AclTag::User, uid) != nullptr || lists->def.find(AclTag::User, uid) != nullptr;
}

// ---- Removal ----

namespace {

// After entries of ours left a list that stays extended: its mask back to
// no more than what the remaining group-class entries ask (the grant may
// have raised it to make its own entry count; one the owner held lower
// stays as low).
PosixAcl maskWithoutOurs(PosixAcl acl) {
  AclEntry* mask = acl.find(AclTag::Mask);
  // A list without named entries left is returned as it is; there is no named user or group for
  // its mask to limit.
  if (mask == nullptr || !acl.extended()) return acl;
  unsigned wanted = 0;
  for (const AclEntry& e : acl.entries) {
    if (e.tag == AclTag::User || e.tag == AclTag::Group || e.tag == AclTag::GroupObj) wanted |= e.perms;
  }
  // The AND can lower the mask but not raise it. If the grant took it from r-- to r-x and the
  // remaining entries ask r--, it returns to r--; if it stands at r-- while they ask rw-, it stays
  // r--.
  mask->perms &= wanted;
  return acl;
}

// The data folder's owner, to whom its tree goes back whole at removal.
struct DataOwner {
  uid_t uid;
  gid_t gid;
};

// A list without uid's entries nor, in the data folder's tree, its owner's
// named one; removed tells whether either was there.
PosixAcl withoutOurs(const PosixAcl& acl, uid_t uid, const std::optional<DataOwner>& owner, bool& removed) {
  PosixAcl out = platform::WithoutNamedUser(acl, uid, &removed);
  if (owner) {
    // The second pass works on the result of the first and has its own flag, so a list that held
    // just one of the two entries still counts as changed.
    bool ownerRemoved = false;
    out = platform::WithoutNamedUser(out, owner->uid, &ownerRemoved);
    removed = removed || ownerRemoved;
  }
  return out;
}

// Takes uid's entries off one open entry; whether anything changed. In the
// data folder's tree, what the service made becomes its owner's, and the
// owner's own entry that the grant's default list gave everything made
// there goes too: the tree is as it was before the grant.
base::Status removeFrom(int fd, const struct stat& st, const std::string& path, uid_t uid, bool withDefault,
                        const std::optional<DataOwner>& owner = std::nullopt) {
  const bool dir = S_ISDIR(st.st_mode);
  // Runs before the lists are read, so that ownership goes back even on a file system without
  // lists, where the function returns early. Entries that belong to someone other than the service
  // keep their owner.
  if (owner && st.st_uid == uid && ::fchown(fd, owner->uid, owner->gid) != 0) {
    return base::PathErr("chown", path, errno);
  }
  // For an ancestor the default list is not read, since its grant wrote none.
  auto lists = readLists(fd, dir && withDefault, path);
  if (!lists.ok()) {
    // A file system without lists holds no entry of ours.
    return base::Is(lists.error(), platform::ErrAclUnsupported) ? base::Ok() : lists.error();
  }
  bool removed = false;
  PosixAcl access = withoutOurs(lists->access, uid, owner, removed);
  // The list is written back only when an entry was taken out, so entries the grant did not touch
  // keep their mask as it was.
  if (removed) ZV_TRY(platform::WriteAccessAcl(fd, maskWithoutOurs(access), path));
  if (dir && withDefault && !lists->def.empty()) {
    bool removedDefault = false;
    PosixAcl def = withoutOurs(lists->def, uid, owner, removedDefault);
    if (removedDefault) {
      // A default list left with only its three mode entries would still
      // override the umask of whatever is made in the folder: it goes.
      if (!def.extended()) def = PosixAcl{};
      ZV_TRY(platform::WriteDefaultAcl(fd, maskWithoutOurs(def), path));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status removeManagedServiceAccess(const std::vector<ManagedAccessGrant>& grants) {
  if (grants.empty()) return base::Ok();
  auto id = serviceIdentity();
  if (!id.ok()) return id.error();
  std::vector<ManagedAccessGrant> sorted = grants;
  // A path inside another is always longer, so "/home/u/data" is handled before "/home/u". The
  // stable sort keeps the given order among paths of equal length.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ManagedAccessGrant& a, const ManagedAccessGrant& b) {
    return a.Path.size() > b.Path.size();
  });
  for (const ManagedAccessGrant& g : sorted) {
    const std::string trimmed(base::TrimSpace(g.Path));
    if (trimmed.empty()) continue;
    const std::string path = base::CleanPOSIX(trimmed);
    // Empty and relative paths in a record are passed over, as there is no telling which folder
    // they meant.
    if (path == "." || path[0] != '/') continue;
    auto fd = openWithoutLinks(path, true);
    if (!fd.ok()) {
      // A folder that is gone holds no entry, so the remaining grants go on. Other errors end the
      // removal, and the grants after that point are not handled.
      if (base::ErrnoOf(fd.error()) == ENOENT) continue;
      if (base::Is(fd.error(), ErrServiceAccessReparsePoint)) {
        return base::Errorf("%s: %w", g.Class, ErrServiceAccessReparsePoint);
      }
      return base::Errorf("remove managed service access from %s: %w", g.Class, fd.error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return base::PathErr("stat", path, errno);
    const bool dir = S_ISDIR(st.st_mode);
    // An ancestor's grant touched that single folder, so there is neither a tree to walk nor a
    // default list to clear.
    const bool tree = g.Class != kGrantProfileAncestor;
    std::optional<DataOwner> owner;
    // Ownership goes back only in the data folder's tree, and only if the folder belongs to
    // someone other than the service; otherwise it could not tell whose the files should be.
    if (g.Class == kGrantProfileData && dir && st.st_uid != id->uid) owner = DataOwner{st.st_uid, st.st_gid};
    base::Status s = removeFrom(fd->get(), st, path, id->uid, tree, owner);
    if (s.ok() && tree && dir) {
      auto mount = platform::MountKeyOf(fd->get());
      if (!mount.ok()) return mount.error();
      WalkCounts counts;
      // Leaves the descend flag alone, so the walk also enters folders that the grant passed over
      // for the owner's sake and clears entries that files there may have got by inheritance.
      const Visitor visit = [&](int efd, const struct stat& est, const std::string& child, bool*) {
        return removeFrom(efd, est, child, id->uid, true, owner);
      };
      s = walkBelow(fd->get(), path, *mount, 0, visit, counts);
    }
    if (!s.ok()) return base::Errorf("remove managed service access from %s: %w", g.Class, s.error());
    // Reads the top folder again by path, so success is not claimed while an entry is still on it.
    // Entries further down are covered by the errors of the walk.
    auto remained = servicePathHasAllowedACE(path, id->uid);
    if (!remained.ok()) return base::Errorf("remove managed service access from %s: %w", g.Class, remained.error());
    if (*remained) return base::Errorf("managed service access remained on %s after removal", g.Class);
  }
  return base::Ok();
}

// ---- Files the program makes ----

void keepGrantedCreationEntriesFor(uid_t owner) {
  std::vector<uid_t> kept = {owner};
  // The service joins the list when its uid can be found and differs from the owner's; a failed
  // lookup leaves the owner alone in it.
  if (auto service = serviceUID(); service.ok() && *service != owner) kept.push_back(*service);
  platform::SetGrantedCreationUsers(std::move(kept));
}

// ---- Diagnostics ----

Details libraryAccessDiagnosticDetails(const base::Error& err, std::size_t pathCount) {
  Details d;
  d["pathCount"] = DetailValue::Int(static_cast<std::int64_t>(pathCount));
  d["serviceAccount"] = DetailValue::Text(Places().serviceUser);
  d["requestedAccess"] = DetailValue::Text("READ_EXECUTE_INHERIT_OBJECTS_AND_CONTAINERS");
  d["processElevated"] = DetailValue::Bool(currentProcessElevated());
  // The root keys are present just when the error is, or wraps, a LibraryAccessError. The file
  // system and stage are left out when empty, while the path and class are written even then.
  if (const auto* e = base::As<LibraryAccessError>(err)) {
    d["rootIndex"] = DetailValue::Int(e->RootIndex);
    d["rootCount"] = DetailValue::Int(e->RootCount);
    d["rootPath"] = DetailValue::Text(e->RootPath);
    d["rootClass"] = DetailValue::Text(e->RootClass);
    if (!e->FileSystem.empty()) d["fileSystem"] = DetailValue::Text(e->FileSystem);
    if (!e->Stage.empty()) d["accessStage"] = DetailValue::Text(e->Stage);
  }
  return d;
}

namespace {
// Pads to eight digits: mode 040755, which is 0x41ED, becomes "0x000041ED".
std::string hex8(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}
std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v);
  return b;
}

// Gathers as much as it can: a step that fails adds its text as inspectionError and returns what
// was found so far, so a reader must expect later keys to be absent.
nlohmann::json evidenceOf(const std::string& path, const std::string& pathClass, const std::string& sidText, uid_t uid) {
  nlohmann::json m = nlohmann::json::object();
  m["path"] = path;
  m["pathClass"] = pathClass;
  m["serviceSID"] = sidText;
  m["exists"] = false;
  struct stat lst {};
  // Uses lstat so that a link is described as itself. The open that follows then refuses it, and
  // the evidence carries both reparsePoint and the error.
  if (::lstat(path.c_str(), &lst) != 0) {
    m["inspectionError"] = base::PathErr("lstat", path, errno).Text();
    return m;
  }
  m["exists"] = true;
  m["attributes"] = hex8(static_cast<unsigned>(lst.st_mode));
  m["readOnlyAttribute"] = (lst.st_mode & S_IWUSR) == 0;
  m["reparsePoint"] = S_ISLNK(lst.st_mode);
  auto fd = openWithoutLinks(path, false);
  if (!fd.ok()) {
    m["inspectionError"] = fd.error().Text();
    return m;
  }
  auto lists = readLists(fd->get(), S_ISDIR(lst.st_mode), path);
  if (!lists.ok()) {
    m["inspectionError"] = lists.error().Text();
    return m;
  }
  m["ownerSID"] = std::to_string(lst.st_uid);
  m["daclProtected"] = false;
  m["daclPresent"] = true;
  // True when the list holds nothing beyond what the mode bits already say.
  m["daclDefaulted"] = !lists->access.extended();
  nlohmann::json aces = nlohmann::json::array();
  const auto add = [&](const PosixAcl& acl, bool inheritOnly) {
    const AclEntry* e = acl.find(AclTag::User, uid);
    if (!e) return;
    const auto eff = platform::NamedUserEffective(acl, uid);
    nlohmann::json a = nlohmann::json::object();
    // The type comes from the rights written in the entry and the mask from those in effect. An
    // entry of r-x under a mask of r-- is reported as ALLOW with "0x00000004".
    a["type"] = e->perms == 0 ? "DENY" : "ALLOW";
    a["mask"] = hex8(eff.value_or(0));
    a["flags"] = hex2(inheritOnly ? 0x0B : 0x00);
    a["inherited"] = false;
    a["inheritOnly"] = inheritOnly;
    aces.push_back(std::move(a));
  };
  // The access entry comes before the default one, which is marked inheritOnly because it applies
  // to things made in the folder and not to the folder itself.
  add(lists->access, false);
  add(lists->def, true);
  m["matchingServiceSIDACEs"] = std::move(aces);
  return m;
}
}  // namespace

DetailValue captureServicePathAccessEvidence(const std::string& path, const std::string& pathClass,
                                             const std::string& sidText, uid_t uid) {
  // The object is carried as its JSON text.
  return DetailValue{evidenceOf(path, pathClass, sidText, uid).dump()};
}

DetailValue serviceRuntimeAccessEvidence(const std::string& dataDir) {
  nlohmann::json list = nlohmann::json::array();
  auto id = serviceIdentity();
  if (!id.ok()) {
    list.push_back({{"inspectionError", id.error().Text()}});
    return DetailValue{list.dump()};
  }
  const std::string data = base::CleanPOSIX(dataDir);
  if (auto ancestors = serviceProfileAncestors(data); ancestors.ok()) {
    // The ancestors go in from the top down and the data folder last, so the first closed folder
    // on the way can be read off in order. If the ancestors cannot be listed, the data folder is
    // still reported.
    for (const std::string& a : *ancestors) list.push_back(evidenceOf(a, kGrantProfileAncestor, id->sid, id->uid));
  }
  list.push_back(evidenceOf(data, kGrantProfileData, id->sid, id->uid));
  return DetailValue{list.dump()};
}

}  // namespace zelvane::hostservice
