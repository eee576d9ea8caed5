// The recovery tools' shared pieces: proving that a file is the library's
// own protected object, comparing its header with a catalogue record, and
// the test seams of the moved-media scan. Internal to the library.
#pragma once

#include <sys/stat.h>

#include <array>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/context.h"
#include "base/file.h"
#include "base/result.h"
#include "catalogue/assets.h"
#include "catalogue/roots.h"
#include "cryptofile/private_header.h"
#include "library/asset_view.h"
#include "library/moved_media.h"
#include "library/recovery_progress.h"

namespace zelvane::library {

class Service;

// What the recovery tools let tests change: the scan thread's niceness and
// a folder that the walk is told it cannot read.
struct recoverySeams {
  // Raises the calling thread's nice value by 10; false when refused.
  std::function<bool()> lowerThreadPriority;
  // Called before a folder of a walk is opened, with its absolute path;
  // an error is taken as the folder's read error.
  std::function<base::Error(const std::string& folder)> folderOpenFault;
  // Called between the proof of a file and the catalogue write of a
  // restore, reconnect or adoption (tests change the world there).
  std::function<void(std::string_view operation)> afterProof;
  // Called at the points of a write where a crash test ends the process:
  // "root_written", "before_commit", "after_commit", "key_linked".
  std::function<void(std::string_view point)> writePoint;
};

// A file proved to be a Secure Mode object. The descriptor stays open so
// that the commit can tell that the path still names the very file that
// was authenticated.
struct recoveryRead {
  std::int64_t size = 0;
  std::uint64_t authenticatedHeaderBytes = 0;
  std::string keyID;
  std::string keySource;
  cryptofile::PrivateHeader header;
  base::File file;
  struct stat st {};
  base::Error err;
};

// The header's asset id as 32 lower-case hex digits.
std::string headerObjectID(const cryptofile::PrivateHeader& h);

// The header is plausible and its recorded place lies inside the root.
bool validRecoveryHeader(std::string_view rootPath, const cryptofile::PrivateHeader& h);
// The header describes the asset (its import time aside).
bool recoveryHeaderMatchesAsset(const cryptofile::PrivateHeader& h, const catalogue::Asset& asset);
// A Secure Mode asset rebuilt from its header under the root.
catalogue::Asset assetFromProtectedRecovery(std::string_view storageRootID, std::string_view relativePath,
                                            const cryptofile::PrivateHeader& h, std::int64_t nowUnixMS);

// A found object's path split into the folder that holds its store folder
// (or its own folder when none is above it) and the path inside it.
struct movedLocation {
  std::string path;
  std::string root;
  std::string relative;
};
base::Result<movedLocation> movedCandidateLocation(std::string_view candidatePath);
// The relative path lies directly in a ".zelvane" folder (any case).
bool protectedStoreRelative(std::string_view relative);

// The asset's protected object is where the catalogue says, a regular file.
bool currentProtectedAssetExists(const catalogue::StorageRoot& root, const catalogue::Asset& asset);

// The descriptor and the path still name one regular file of the same
// size (device, inode, type and size agree); else ErrMovedMediaNotFound.
base::Status sameFileStill(const base::File& file, const struct stat& proved, const std::string& path);

// The first 16 bytes of a candidate: whether it looks Fast Mode concealed
// and whether it is a Secure Mode container of another version. Opened
// without following a link or blocking on a FIFO; only a regular file is
// read.
struct signatureSniff {
  bool fastConcealed = false;
  bool unsupportedSecure = false;
  base::Error err;
};
signatureSniff classifyProtectedSignature(const std::string& path);

// What removed-media discovery found: one finding with what a restore
// needs of it.
struct removedProtectedCandidate {
  RemovedProtectedMediaView view;
  catalogue::StorageRoot root;
  std::string relative;
  cryptofile::PrivateHeader header;
  std::string keyID;
  std::string keySource;
  std::optional<catalogue::Asset> existing;
  std::vector<std::string> tombstoneIDs;
  // The proved file's descriptor and its look (recoverable findings only).
  std::shared_ptr<base::File> file;
  struct stat st {};
};

// The catalogue facts that a restore's decision rests on, read under mu.
struct removedDiscovery {
  std::vector<removedProtectedCandidate> candidates;
  std::uint64_t epoch = 0;
};

}  // namespace zelvane::library

namespace zelvane::library {

// The recovery tools' work on the Service, which befriends it: each entry
// point of the Service hands over to one of these.
struct recoveryWork {
  // Opens the file in the root with the key ring, checks its header and
  // authenticates its whole content, reporting "authenticating" progress.
  static recoveryRead readProtectedRecoveryCandidate(Service& s, const base::Context& ctx, std::string_view relative,
                                                     const RecoveryProgressFunc& progress, std::string_view operation,
                                                     std::int64_t itemIndex, const catalogue::StorageRoot& root,
                                                     std::int64_t itemTotal);
  // The header only (the scan's identification); the content is not read.
  static recoveryRead readProtectedDiscoveryCandidate(Service& s, const base::Context& ctx, std::string_view relative,
                                                      const catalogue::StorageRoot& root);

  static base::Result<removedDiscovery> discoverRemoved(Service& s, const base::Context& ctx,
                                                        const RecoveryProgressFunc& progress, std::string_view mode);
  static base::Result<AssetView> restoreRemoved(Service& s, const base::Context& ctx, std::string_view assetID,
                                                const RecoveryProgressFunc& progress);

  static MovedMediaScanOutcome discoverMoved(Service& s, const base::Context& ctx,
                                             const std::vector<std::string>& paths, std::string_view scanType,
                                             const RecoveryProgressFunc& progress);

  static base::Result<AssetView> reconnect(Service& s, const base::Context& ctx, std::string_view assetID,
                                           std::string_view candidatePath, const RecoveryProgressFunc& progress,
                                           bool singleItem);
  static base::Result<AssetView> adopt(Service& s, const base::Context& ctx, std::string_view assetID,
                                       std::string_view candidatePath, const RecoveryProgressFunc& progress,
                                       bool singleItem);

  // The seams, or none.
  static const recoverySeams* seams(const Service& s);
  static void afterProof(const Service& s, std::string_view operation);
  static void writePoint(const Service& s, std::string_view point);
};

}  // namespace zelvane::library
