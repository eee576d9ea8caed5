// The rules that tell whether a mounted volume is a storage root's volume,
// and when a probed root must be written back. Pure functions over the
// stored root and an observed identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/roots.h"
#include "rootid/rootid.h"

namespace zelvane::library {

// Both non-zero and no further apart than the larger of 1 % of the stored
// capacity and 64 MiB.
bool capacitiesAgree(std::uint64_t stored, std::uint64_t observed);
// The stored volume id matches the observed id or serial, else the stored
// serial the observed serial (ignoring case); empty never matches.
bool sameStoredVolume(const catalogue::StorageRoot& root, const rootid::Identity& id);
// Only for a root without stored id and serial: labels and capacity agree.
bool weakVolumeMatch(const catalogue::StorageRoot& root, const rootid::Identity& id);
// A look-alike: same label, same kind where both are known, capacities agree.
bool credibleReplacementVolume(const catalogue::StorageRoot& root, const rootid::Identity& id);
// A short diagnostics tag of a volume id and serial; "unavailable" when both
// are blank.
std::string identityFingerprint(std::string_view volumeID, std::string_view serialID);
// The root's folder on a volume mounted at mountPoint; empty when the
// volume-relative path is not a valid root-relative path.
std::string volumeRelativePath(std::string_view mountPoint, std::string_view volumeRelative);
// The six volume fields take the identity's values; the mount point is not
// stored.
void applyIdentity(catalogue::StorageRoot& root, const rootid::Identity& id);
// "available_original" when the root is at its original path, else
// "available_relocated".
std::string availableReason(const catalogue::StorageRoot& root);
bool storageRootIdentityEqual(const catalogue::StorageRoot& a, const catalogue::StorageRoot& b);
// Path, original path, identity and availability; not id, active or
// restricted.
bool storageRootStateEqual(const catalogue::StorageRoot& stored, const catalogue::StorageRoot& probed);
// The mount point under which a root's path lies, told by its stored
// volume-relative path; empty when the two do not fit together.
std::string rootMountPoint(const catalogue::StorageRoot& root);

}  // namespace zelvane::library
