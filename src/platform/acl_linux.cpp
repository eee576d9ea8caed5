/*
 * Translates between libacl's handles and the plain PosixAcl, and does the work on entries, masks
 * and access decisions in the plain form. Reads pass through fromLib; writes pass through toLib,
 * which validates the list before the file is touched. ApplyGrantedCreationAcl joins the two: it
 * reads a new entry's list, refits it to the mode and writes it back only when it changed. A
 * static initializer installs it as base's creation hook. The one piece of shared state, the uids
 * kept in effect, is guarded by a mutex and copied out before use.
 */
#include "platform/acl.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "base/creation_hook.h"
#include "base/file.h"
#include "base/format.h"

namespace zelvane::platform {

// The id is compared only for named entries, so the default 0 finds the mask or an owner entry.
// The pointer leads into entries: adding or erasing an entry can leave it dangling.
const AclEntry* PosixAcl::find(AclTag tag, std::uint32_t id) const {
  const bool named = tag == AclTag::User || tag == AclTag::Group;
  for (const AclEntry& e : entries) {
    if (e.tag == tag && (!named || e.id == id)) return &e;
  }
  return nullptr;
}

AclEntry* PosixAcl::find(AclTag tag, std::uint32_t id) {
  // Casting const away is sound here because this overload runs only on a non-const object.
  return const_cast<AclEntry*>(static_cast<const PosixAcl*>(this)->find(tag, id));
}

bool PosixAcl::extended() const {
  return std::any_of(entries.begin(), entries.end(),
                     [](const AclEntry& e) { return e.tag == AclTag::User || e.tag == AclTag::Group; });
}

namespace {

// Owns one libacl list and frees it on every way out, early error returns included.
struct AclHandle {
  acl_t acl = nullptr;
  AclHandle() = default;
  // The source is left null so that the list is freed once; toLib depends on this move to hand its
  // handle over inside a Result.
  AclHandle(AclHandle&& o) noexcept : acl(o.acl) { o.acl = nullptr; }
  AclHandle& operator=(AclHandle&&) = delete;
  AclHandle(const AclHandle&) = delete;
  ~AclHandle() {
    if (acl) acl_free(acl);
  }
};

// Wraps the "not supported" errors around ErrAclUnsupported, so callers can tell a file system
// without lists from a real failure with base::Is.
base::Error aclErr(const char* op, const std::string& path, int e) {
  if (e == EOPNOTSUPP || e == ENOTSUP) {
    return base::Errorf("%s %s: %w", op, path, ErrAclUnsupported);
  }
  return base::PathErr(op, path, e);
}

// The magic link of a descriptor: libacl reads and writes a default list
// only by path, and this path reaches exactly the open folder.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Returns false for a tag it doesn't know and leaves *out alone; fromLib then skips that entry.
bool toTag(acl_tag_t t, AclTag* out) {
  switch (t) {
    case ACL_USER_OBJ: *out = AclTag::UserObj; return true;
    case ACL_USER: *out = AclTag::User; return true;
    case ACL_GROUP_OBJ: *out = AclTag::GroupObj; return true;
    case ACL_GROUP: *out = AclTag::Group; return true;
    case ACL_MASK: *out = AclTag::Mask; return true;
    case ACL_OTHER: *out = AclTag::Other; return true;
    default: return false;
  }
}

acl_tag_t fromTag(AclTag t) {
  switch (t) {
    case AclTag::UserObj: return ACL_USER_OBJ;
    case AclTag::User: return ACL_USER;
    case AclTag::GroupObj: return ACL_GROUP_OBJ;
    case AclTag::Group: return ACL_GROUP;
    case AclTag::Mask: return ACL_MASK;
    case AclTag::Other: return ACL_OTHER;
  }
  return ACL_UNDEFINED_TAG;
}

// Copies the entries out and takes no ownership: the caller still frees the list.
base::Result<PosixAcl> fromLib(acl_t a, const std::string& path) {
  PosixAcl out;
  acl_entry_t entry;
  for (int r = acl_get_entry(a, ACL_FIRST_ENTRY, &entry); r == 1; r = acl_get_entry(a, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    acl_permset_t ps;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &ps) != 0) {
      return base::PathErr("read access list", path, errno);
    }
    AclEntry e;
    if (!toTag(tag, &e.tag)) continue;
    if (e.tag == AclTag::User || e.tag == AclTag::Group) {
      void* q = acl_get_qualifier(entry);
      if (!q) return base::PathErr("read access list", path, errno);
      e.id = e.tag == AclTag::User ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
      // The qualifier is a separate allocation made by libacl, so it is freed here and not with
      // the list.
      acl_free(q);
    }
    // The three rights become one number, so r-x reads as 4 | 1 = 5.
    e.perms = (acl_get_perm(ps, ACL_READ) == 1 ? kAclRead : 0) | (acl_get_perm(ps, ACL_WRITE) == 1 ? kAclWrite : 0) |
              (acl_get_perm(ps, ACL_EXECUTE) == 1 ? kAclExecute : 0);
    out.entries.push_back(e);
  }
  return out;
}

// Builds the libacl list in the order of entries. On any failure the handle's destructor frees
// what was built so far.
base::Result<AclHandle> toLib(const PosixAcl& acl, const std::string& path) {
  AclHandle h;
  h.acl = acl_init(static_cast<int>(acl.entries.size()));
  if (!h.acl) return base::PathErr("build access list", path, errno);
  for (const AclEntry& e : acl.entries) {
    acl_entry_t entry;
    acl_permset_t ps;
    // acl_create_entry takes the handle's address because it may have to move the list to make
    // room. The permissions are cleared so that only the bits added below are set.
    if (acl_create_entry(&h.acl, &entry) != 0 || acl_set_tag_type(entry, fromTag(e.tag)) != 0 ||
        acl_get_permset(entry, &ps) != 0 || acl_clear_perms(ps) != 0) {
      return base::PathErr("build access list", path, errno);
    }
    if (e.tag == AclTag::User) {
      uid_t u = e.id;
      if (acl_set_qualifier(entry, &u) != 0) return base::PathErr("build access list", path, errno);
    } else if (e.tag == AclTag::Group) {
      gid_t g = e.id;
      if (acl_set_qualifier(entry, &g) != 0) return base::PathErr("build access list", path, errno);
    }
    if (((e.perms & kAclRead) && acl_add_perm(ps, ACL_READ) != 0) ||
        ((e.perms & kAclWrite) && acl_add_perm(ps, ACL_WRITE) != 0) ||
        ((e.perms & kAclExecute) && acl_add_perm(ps, ACL_EXECUTE) != 0) || acl_set_permset(entry, ps) != 0) {
      return base::PathErr("build access list", path, errno);
    }
  }
  // A valid list has the owner, group and other entries once each, no user or group named twice,
  // and a mask when named entries exist. A breach is reported here, before anything is written.
  if (acl_valid(h.acl) != 0) return base::Errorf("build access list %s: the list is not valid", path);
  return h;
}

// Shift 6 picks the owner's bits, 3 the group's and 0 the others': 0640 gives 6, 4 and 0.
unsigned modeBits(mode_t mode, int shift) { return static_cast<unsigned>((mode >> shift) & 7); }

// An existing entry is changed where it stands, which matters because comparing two lists compares
// their order too; a new one goes to the end. Adding can move the vector, so pointers from an
// earlier find must not be used afterwards.
void setOrAdd(PosixAcl& acl, AclTag tag, std::uint32_t id, unsigned perms) {
  if (AclEntry* e = acl.find(tag, id)) {
    e->perms = perms;
  } else {
    acl.entries.push_back({tag, id, perms});
  }
}

}  // namespace

base::Result<PosixAcl> ReadAccessAcl(int fd, const std::string& path) {
  AclHandle h;
  h.acl = acl_get_fd(fd);
  // An O_PATH descriptor (a folder the caller may pass but not read) is
  // reached through its magic link.
  if (!h.acl && errno == EBADF) h.acl = acl_get_file(fdPath(fd).c_str(), ACL_TYPE_ACCESS);
  if (!h.acl) return aclErr("read access list", path, errno);
  return fromLib(h.acl, path);
}

base::Result<PosixAcl> ReadDefaultAcl(int dirfd, const std::string& path) {
  AclHandle h;
  h.acl = acl_get_file(fdPath(dirfd).c_str(), ACL_TYPE_DEFAULT);
  // A folder without a default list is no failure: libacl returns a list with no entries, and
  // fromLib turns it into an empty PosixAcl.
  if (!h.acl) return aclErr("read default access list", path, errno);
  return fromLib(h.acl, path);
}

base::Status WriteAccessAcl(int fd, const PosixAcl& acl, const std::string& path) {
  auto h = toLib(acl, path);
  if (!h.ok()) return h.error();
  int r = acl_set_fd(fd, h->acl);
  // As in ReadAccessAcl, an O_PATH descriptor is refused with EBADF and is reached through its
  // magic link instead.
  if (r != 0 && errno == EBADF) r = acl_set_file(fdPath(fd).c_str(), ACL_TYPE_ACCESS, h->acl);
  if (r != 0) return aclErr("write access list", path, errno);
  return base::Ok();
}

base::Status WriteDefaultAcl(int dirfd, const PosixAcl& acl, const std::string& path) {
  // This case must come first: toLib would reject an empty list for lacking its base entries.
  if (acl.empty()) {
    if (acl_delete_def_file(fdPath(dirfd).c_str()) != 0) return aclErr("remove default access list", path, errno);
    return base::Ok();
  }
  auto h = toLib(acl, path);
  if (!h.ok()) return h.error();
  if (acl_set_file(fdPath(dirfd).c_str(), ACL_TYPE_DEFAULT, h->acl) != 0) {
    return aclErr("write default access list", path, errno);
  }
  return base::Ok();
}

PosixAcl WithNamedUser(PosixAcl acl, uid_t uid, unsigned perms, mode_t mode) {
  // The three base entries are filled in first because a valid list needs them and because the
  // mask step below reads the group entry without a null check.
  if (!acl.find(AclTag::UserObj)) setOrAdd(acl, AclTag::UserObj, 0, modeBits(mode, 6));
  if (!acl.find(AclTag::GroupObj)) setOrAdd(acl, AclTag::GroupObj, 0, modeBits(mode, 3));
  if (!acl.find(AclTag::Other)) setOrAdd(acl, AclTag::Other, 0, modeBits(mode, 0));
  const AclEntry* old = acl.find(AclTag::User, uid);
  // The old rights are read out before setOrAdd, which may move the entry that old points to.
  const unsigned merged = (old ? old->perms : 0) | perms;
  setOrAdd(acl, AclTag::User, uid, merged);
  // Without a mask the group entry was the whole group class.
  const AclEntry* mask = acl.find(AclTag::Mask);
  const unsigned base = mask ? mask->perms : acl.find(AclTag::GroupObj)->perms;
  // Only the granted rights are added: a mask of 4 and an entry of 5 give 5, where recalculating
  // over a group entry of 7 would give 7.
  setOrAdd(acl, AclTag::Mask, 0, base | merged);
  return acl;
}

PosixAcl WithoutNamedUser(PosixAcl acl, uid_t uid, bool* removed) {
  const auto before = acl.entries.size();
  std::erase_if(acl.entries, [uid](const AclEntry& e) { return e.tag == AclTag::User && e.id == uid; });
  if (removed) *removed = acl.entries.size() != before;
  // While another named entry remains, the mask has to stay, since the list would not be valid
  // without it.
  if (!acl.extended()) {
    std::erase_if(acl.entries, [](const AclEntry& e) { return e.tag == AclTag::Mask; });
  }
  return acl;
}

std::optional<unsigned> NamedUserEffective(const PosixAcl& acl, uid_t uid) {
  const AclEntry* e = acl.find(AclTag::User, uid);
  if (!e) return std::nullopt;
  const AclEntry* mask = acl.find(AclTag::Mask);
  // Without a mask nothing is held back, hence 7. An entry of 6 under a mask of 4 leaves 4.
  return e->perms & (mask ? mask->perms : 7u);
}

base::Result<AclPrincipal> PrincipalOf(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The strings in pw point into buf, so buf must outlive the use of pw_name below. A uid without
  // an entry is reported as success with a null result, which is why both are checked.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return base::Errorf("no user entry for uid %d", static_cast<long long>(uid));
  }
  AclPrincipal p;
  p.uid = uid;
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // When the array is too small, the call fails and sets n to the number needed; the array then
  // grows to that plus 64 and the call is repeated. On success n is the number of groups found,
  // the primary one included.
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n) + 64);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(n));
  p.groups = std::move(groups);
  return p;
}

// Goes from the most specific match to the least: owner, named user, groups, other. The first
// class that matches decides, so a named user with fewer rights than "other" isn't helped by the
// other entry.
bool AclAllows(const PosixAcl& acl, const struct stat& st, const AclPrincipal& who, unsigned want) {
  // One entry must hold every wanted right. Read from one group and write from another do not add
  // up to both.
  const auto grants = [want](unsigned perms) { return (perms & want) == want; };
  const bool extendedList = acl.extended();
  if (who.uid == st.st_uid) {
    const AclEntry* u = acl.find(AclTag::UserObj);
    // The mask does not limit the owner. When the list lacks a base entry, the mode bits stand in
    // for it, here and below.
    return grants(u ? u->perms : modeBits(st.st_mode, 6));
  }
  const AclEntry* mask = acl.find(AclTag::Mask);
  const unsigned maskPerms = mask ? mask->perms : 7u;
  if (const AclEntry* named = acl.find(AclTag::User, who.uid)) return grants(named->perms & maskPerms);
  // The group class: any matching group entry that grants decides; a
  // matching one that does not leaves the request refused.
  bool matched = false;
  const auto inGroup = [&](gid_t g) { return std::find(who.groups.begin(), who.groups.end(), g) != who.groups.end(); };
  const AclEntry* groupObj = acl.find(AclTag::GroupObj);
  const unsigned groupPerms = groupObj ? groupObj->perms : modeBits(st.st_mode, 3);
  if (inGroup(st.st_gid)) {
    matched = true;
    if (grants(groupPerms & (extendedList ? maskPerms : 7u))) return true;
  }
  for (const AclEntry& e : acl.entries) {
    if (e.tag != AclTag::Group || !inGroup(e.id)) continue;
    matched = true;
    if (grants(e.perms & maskPerms)) return true;
  }
  if (matched) return false;
  const AclEntry* other = acl.find(AclTag::Other);
  return grants(other ? other->perms : modeBits(st.st_mode, 0));
}

namespace {
std::mutex grantedUsersMu;
// Callers must hold grantedUsersMu. No value means that no narrowing was set and each named user
// counts; an empty vector means that none does.
std::optional<std::vector<uid_t>>& grantedUsersSlot() {
  static std::optional<std::vector<uid_t>> users;
  return users;
}
// Returns a copy, so the caller can search it without holding the lock.
std::optional<std::vector<uid_t>> grantedUsers() {
  std::lock_guard<std::mutex> held(grantedUsersMu);
  return grantedUsersSlot();
}
}  // namespace

void SetGrantedCreationUsers(std::vector<uid_t> uids) {
  std::lock_guard<std::mutex> held(grantedUsersMu);
  grantedUsersSlot() = std::move(uids);
}

base::Status ApplyGrantedCreationAcl(int fd, mode_t mode) {
  // Most files carry no extended list at all: one call tells.
  if (::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0) {
    // ENODATA means the file has no access list beyond its mode bits, so there is nothing to put
    // back.
    if (errno == ENODATA || errno == EOPNOTSUPP || errno == ENOTSUP) return base::Ok();
    return base::PathErr("read access list", fdPath(fd), errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::PathErr("stat", fdPath(fd), errno);
  auto acl = ReadAccessAcl(fd, fdPath(fd));
  if (!acl.ok()) return base::Is(acl.error(), ErrAclUnsupported) ? base::Ok() : acl.error();
  if (!acl->extended()) return base::Ok();
  const std::optional<std::vector<uid_t>> kept = grantedUsers();
  const auto keptInEffect = [&kept](const AclEntry& e) {
    return e.tag == AclTag::User && (!kept || std::find(kept->begin(), kept->end(), e.id) != kept->end());
  };
  // When no kept user is named, the list stays exactly as the create or chmod left it.
  if (std::none_of(acl->entries.begin(), acl->entries.end(), keptInEffect)) return base::Ok();
  PosixAcl want = *acl;
  // Folders and other non-regular entries keep execute, which on a folder is the right to pass
  // through it.
  const bool stripExecute = S_ISREG(st.st_mode) && (mode & S_IXUSR) == 0;
  // Take a file made with 0600 that inherited r-x for a kept user. Group and other become 0, the
  // user's 5 loses execute and becomes 4, and the mask ends as 4. stat then shows 0640, because
  // the group bits display the mask, though the owning group has no rights. A folder made with
  // 0700 keeps 5 for the user and the mask.
  unsigned mask = modeBits(mode, 3);
  setOrAdd(want, AclTag::GroupObj, 0, modeBits(mode, 3));
  setOrAdd(want, AclTag::Other, 0, modeBits(mode, 0));
  for (AclEntry& e : want.entries) {
    if (e.tag != AclTag::User && e.tag != AclTag::Group) continue;
    // Anyone else a default list names gets no more than the mode gave the
    // group class: the mask it would have had.
    if (!keptInEffect(e)) e.perms &= modeBits(mode, 3);
    if (stripExecute) e.perms &= ~kAclExecute;
    // The mask must cover each named entry as just cut, or it would hold back the rights meant to
    // stay.
    mask |= e.perms;
  }
  setOrAdd(want, AclTag::Mask, 0, mask);
  // Entries were changed in place, so the lists compare equal when nothing had to change and the
  // write is saved.
  if (want == *acl) return base::Ok();
  return WriteAccessAcl(fd, want, fdPath(fd));
}

namespace {
// A hook returns nothing, so the status is dropped here; code that needs it calls
// ApplyGrantedCreationAcl itself.
void creationHook(int fd, mode_t mode) { (void)ApplyGrantedCreationAcl(fd, mode); }
}  // namespace

void InstallGrantedCreationHook() { base::SetCreationHook(&creationHook); }

namespace {
// Linking this layer is enough: the base helpers keep grants from then on.
[[maybe_unused]] const bool hookInstalled = (InstallGrantedCreationHook(), true);
}  // namespace

}  // namespace zelvane::platform
