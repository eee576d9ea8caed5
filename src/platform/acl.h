// POSIX access control lists over libacl, for the access the background
// service's user is given to the owner's folders: reading and writing a
// file's access list and a folder's default list through an open
// descriptor, adding one named user entry without raising what the mask
// holds down for others, taking a user's entries off again, and the rights
// a list leaves a user (the entry as the mask lets it through).
//
// Creation in a granted folder: a new file's mode sets its mask, so the
// private modes the program creates with (0600, 0700) would silence the
// entries it inherits from the folder's default list. After each create,
// mkdir and fchmod, ApplyGrantedCreationAcl puts them back into effect on
// the descriptor (nothing happens to a file without an inherited list).
// The base file helpers reach it through the creation hook this layer
// installs; the confinement layer calls it itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::platform {

inline constexpr unsigned kAclRead = 4;
inline constexpr unsigned kAclWrite = 2;
inline constexpr unsigned kAclExecute = 1;

enum class AclTag { UserObj, User, GroupObj, Group, Mask, Other };

struct AclEntry {
  AclTag tag = AclTag::UserObj;
  std::uint32_t id = 0;  // the uid or gid of a named entry
  unsigned perms = 0;    // kAclRead | kAclWrite | kAclExecute
  bool operator==(const AclEntry&) const = default;
};

// A list in a plain form: its entries in the order libacl keeps them.
struct PosixAcl {
  std::vector<AclEntry> entries;

  const AclEntry* find(AclTag tag, std::uint32_t id = 0) const;
  AclEntry* find(AclTag tag, std::uint32_t id = 0);
  // Named user or group entries are present.
  bool extended() const;
  bool empty() const { return entries.empty(); }
  bool operator==(const PosixAcl&) const = default;
};

// The file system does not keep access lists (vfat, exfat, some network
// file systems): reading or writing one failed with EOPNOTSUPP.
inline const base::Error ErrAclUnsupported = base::NewError("access control lists are not supported");

// The access list of an open file or folder (a file without an extended
// list gives its three mode entries). path is for error texts.
base::Result<PosixAcl> ReadAccessAcl(int fd, const std::string& path);
// The default list of an open folder; empty when it has none.
base::Result<PosixAcl> ReadDefaultAcl(int dirfd, const std::string& path);
base::Status WriteAccessAcl(int fd, const PosixAcl& acl, const std::string& path);
// An empty list removes the folder's default list.
base::Status WriteDefaultAcl(int dirfd, const PosixAcl& acl, const std::string& path);

// The list with uid's named entry given perms in addition to any it held.
// The mask becomes the old mask plus perms (the group entry's rights where
// there was no mask): the mask is never recalculated from the entries, so
// rights a held-down mask kept from the owning group or other named entries
// stay kept. An empty list (a folder without a default list) starts from
// the mode's owner, group and other bits.
PosixAcl WithNamedUser(PosixAcl acl, uid_t uid, unsigned perms, mode_t mode);
// The list without uid's named entry; when no named entry is left the mask
// goes too (the group bits then show the group entry again). removed tells
// whether there was one.
PosixAcl WithoutNamedUser(PosixAcl acl, uid_t uid, bool* removed = nullptr);
// uid's named entry as the mask lets it through; nullopt when the list has
// no entry naming uid. A present entry with no rights left is a deny.
std::optional<unsigned> NamedUserEffective(const PosixAcl& acl, uid_t uid);

// Who is asking: a uid and the groups it belongs to.
struct AclPrincipal {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // the primary group among them
};
// The principal of a uid from the user database (its primary and
// supplementary groups); an error when the uid has no entry.
base::Result<AclPrincipal> PrincipalOf(uid_t uid);
// Whether the list and the file's owner and group let the principal have
// every right in want, by the kernel's rules for access lists (no root
// override: the owner's own rights are asked for).
bool AclAllows(const PosixAcl& acl, const struct stat& st, const AclPrincipal& who, unsigned want);

// After a create, mkdir or fchmod with mode on fd: when the entry carries
// named user entries (inherited from a granted folder's default list), its
// group and other entries take the mode's group and other bits, a regular
// file's named user entries lose execute unless the mode gives it to the
// owner, and the mask becomes the union of those entries and the group
// entry, so the service's user (and, in the data folder, the owner) keep
// their access however private the mode is. Any other named entry (named
// groups among them) is cut to what the mode gave the group class. Errors are returned; a file system without lists is
// no error.
base::Status ApplyGrantedCreationAcl(int fd, mode_t mode);
// Narrows the named users kept in effect to these uids (the service's user
// and the owner); until it is called, every named user entry is.
void SetGrantedCreationUsers(std::vector<uid_t> uids);

class Dir;
// Creates one folder in parent (mode under the umask, as mkdir does; an
// existing entry fails with an error matching base::ErrExist) and keeps a
// granted folder's inherited entries in effect on it ("mkdir <path>: …").
base::Status MakeDirIn(const Dir& parent, std::string_view name, mode_t mode);

// Installs ApplyGrantedCreationAcl as base's creation hook (done once when
// this layer is linked in; calling it again changes nothing).
void InstallGrantedCreationHook();

}  // namespace zelvane::platform
