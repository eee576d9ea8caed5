// The service user's access to the owner's library roots and data folder,
// as POSIX access list entries for its uid: roots read and search (a
// default entry on every folder, so new files inherit it), the data folder
// read, write and search with a default list that also names the owner,
// the data folder's and roots' ancestors search only where the service
// user could not pass already. Every entry is read back as the rights the
// mask lets through before it counts, each grant is handed to the caller's
// recorder before its walk, and removal takes the service uid's entries
// off exactly the recorded trees again.
//
// The walk below a granted folder never follows a link and never enters
// another mount; it sets the entry on every folder and file the owner can
// read (so files moved in since an earlier grant get theirs) and skips and
// counts the rest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hostservice/journal.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

inline constexpr std::size_t kMaxLibraryRoots = 128;
inline constexpr std::size_t kMaxLibraryRootBytes = 0x6000;

inline constexpr char kRootClassLocal[] = "LOCAL_ACL_CAPABLE";
inline constexpr char kRootClassRemote[] = "REMOTE_OR_MAPPED";
inline constexpr char kRootClassNotDirectory[] = "NOT_A_DIRECTORY";
inline constexpr char kRootClassNoAcls[] = "NO_PERSISTENT_ACLS";
inline constexpr char kRootClassUnavailable[] = "UNAVAILABLE";

inline constexpr char kGrantMediaLibraryRoot[] = "MEDIA_LIBRARY_ROOT";
inline constexpr char kGrantProfileAncestor[] = "PROFILE_ANCESTOR";
inline constexpr char kGrantProfileData[] = "PROFILE_DATA";

// The rights of each kind of entry (r = 4, w = 2, x = 1): folders get them
// whole, files without execute.
inline constexpr unsigned kLibraryRootRights = 5;  // r-x
inline constexpr unsigned kProfileDataRights = 7;  // rwx
inline constexpr unsigned kAncestorRights = 1;     // --x

inline const base::Error ErrServiceIdentityDenied =
    base::NewError("library root explicitly denies the service identity");
inline const base::Error ErrGrantNotPresentAfterReadback =
    base::NewError("service access grant was not present after ACL readback");
inline const base::Error ErrServiceAccessReparsePoint = base::NewError("service access path is a reparse point");
inline const base::Error ErrLibraryRootMissing = base::NewError("library root does not exist");
inline const base::Error ErrAskerCannotReadRoot =
    base::NewError("the requesting user may not read and enter this folder");

struct PreparedLibraryRoot {
  std::string Path;
  std::string Class;
  std::string VolumePath;
  std::string FileSystem;
  bool operator==(const PreparedLibraryRoot&) const = default;
};

// A failed access step, naming the root it failed on.
class LibraryAccessError final : public base::ErrorImpl {
public:
  LibraryAccessError(std::string stage, int rootIndex, int rootCount, std::string rootPath, std::string rootClass,
                     std::string fileSystem, base::Error cause);
  std::string Stage;
  int RootIndex = 0;
  int RootCount = 0;
  std::string RootPath;
  std::string RootClass;
  std::string FileSystem;
  base::Error Cause;
};
base::Error libraryAccessError(std::string stage, int rootIndex, int rootCount, std::string rootPath,
                               std::string rootClass, std::string fileSystem, base::Error cause);

// What a grant run did: the grants made, in order, with the failure that
// stopped it (grants made before a failure stay on disk and are listed).
// Reads like a Result of the list where only success matters.
struct ServiceAccessGrants {
  std::vector<ManagedAccessGrant> Grants;
  base::Error Err;
  // Roots left out because they are missing (not an error).
  std::int64_t SkippedRoots = 0;
  // Entries of the walks left alone: links, other mounts, other kinds of
  // file, and what the owner cannot read.
  std::int64_t SkippedEntries = 0;
  // Entries given the service's entry (or found with it) by the walks.
  std::int64_t WalkedEntries = 0;

  bool ok() const { return !Err; }
  const base::Error& error() const { return Err; }
  const std::vector<ManagedAccessGrant>& operator*() const { return Grants; }
  const std::vector<ManagedAccessGrant>* operator->() const { return &Grants; }
};

// How a grant run is done; the defaults are the helper's.
struct LibraryAccessOptions {
  // Called with each grant before anything below its path is touched, so a
  // run cut short stays within removal's reach; an error stops the run.
  std::function<base::Status(const ManagedAccessGrant&)> record;
  // Whose files the walk opens to the service: the requesting user
  // (PKEXEC_UID, else SUDO_UID, else the real uid), or for the data folder
  // its owner, when unset.
  std::optional<uid_t> owner;
  // The owner's home, inside which ancestors may get the search entry;
  // from the user database when unset.
  std::optional<std::string> ownerHome;

  // Options whose recorder merges each grant into the configuration in
  // dataDir (persistManagedAccess), which must exist.
  static LibraryAccessOptions recordingInConfig(const std::string& dataDir, const std::string& ownerSID);
};

// ---- Roots ----

// Cleans and checks the request: at most 128 roots, 24576 bytes of cleaned
// paths, every root absolute; exact repeats dropped (letter case counts, as
// it does on disk). A path given with exactly two leading slashes keeps
// them (a network path), so classification can refuse it.
base::Result<std::vector<std::string>> normalizeServiceLibraryRoots(const std::vector<std::string>& roots);

struct ClassifiedRoot {
  std::string Path;
  std::string Class;
  std::string VolumePath;
  std::string FileSystem;
  base::Error Err;
};
ClassifiedRoot classifyServiceLibraryRoot(const std::string& path);

// Normalises, then classifies each root; the first refused root fails the
// whole request with stage "root_classification". A root that does not
// exist (an unplugged drive's folder) is left out and counted in skipped.
base::Result<std::vector<PreparedLibraryRoot>> prepareServiceLibraryRoots(const std::vector<std::string>& roots,
                                                                          std::int64_t* skipped = nullptr);
// Whether every prepared root carries the service's read entry.
base::Result<bool> serviceLibraryRootsReady(const std::vector<PreparedLibraryRoot>& roots);
// Prepares, then grants each root (entry, default entry, walk), recording
// each as "MEDIA_LIBRARY_ROOT" before its walk; a failure has stage
// "acl_write".
ServiceAccessGrants grantServiceReadPathsTracked(const std::vector<std::string>& roots,
                                                 const LibraryAccessOptions& options = {});

// ---- The data folder ----

// The folders between "/" and the data folder, outermost first, neither of
// them included.
base::Result<std::vector<std::string>> serviceProfileAncestors(const std::string& dataDir);
ServiceAccessGrants grantServiceRuntimeAccess(const std::string& dataDir, const LibraryAccessOptions& options = {});
base::Result<bool> serviceRuntimeAccessReady(const std::string& dataDir);

// ---- Single paths ----

// The service's entry on the path itself as the mask lets it through holds
// every right of want, and on a folder its default list carries it too.
// A named entry without rights is a deny (ErrServiceIdentityDenied).
base::Result<bool> servicePathGrantPresent(const std::string& path, uid_t uid, unsigned want, bool inheritable);
// Writes the entry when it is not present (mask = old mask plus the entry),
// then reads it back.
base::Result<bool> ensureServicePathGrant(const std::string& path, uid_t uid, unsigned want, bool inheritable);
base::Status rejectServiceAccessReparsePoint(const std::string& path);
// Whether any entry of the path (access or default) names uid.
base::Result<bool> servicePathHasAllowedACE(const std::string& path, uid_t uid);

// ---- Removal ----

// Takes the service's access and default entries off each recorded tree,
// longest path first; ancestors lose only their own entry. Only the uid of
// the service user as the helper resolves it is taken away: a grant
// recorded for another uid fails the removal before anything is touched.
base::Status removeManagedServiceAccess(const std::vector<ManagedAccessGrant>& grants);

// ---- Files the program makes ----

// Narrows the named entries that files made in granted folders keep in
// effect to the service user's and the owner's (the service user as it
// resolves now; only the owner's when there is none yet).
void keepGrantedCreationEntriesFor(uid_t owner);

// ---- Diagnostics ----

Details libraryAccessDiagnosticDetails(const base::Error& err, std::size_t pathCount);
// One evidence map per ancestor, then the data folder's.
DetailValue serviceRuntimeAccessEvidence(const std::string& dataDir);
DetailValue captureServicePathAccessEvidence(const std::string& path, const std::string& pathClass,
                                             const std::string& sidText, uid_t uid);

namespace testhooks {
// Replaces the mount-table lookup of classification: given a path, the
// file-system type and mount point to report (an empty type: use the
// table). Null restores it.
void SetVolumeProbe(std::function<std::pair<std::string, std::string>(const std::string& path)> probe);
}  // namespace testhooks

}  // namespace zelvane::hostservice
