// What the Fast Mode protect and restore journals share: the path checks,
// the protected store, the plan a journal record carries, the rename that
// moves a file between its folder and the store, and the seams the crash
// tests step into.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "catalogue/assets.h"
#include "fastconceal/plan.h"
#include "operations/operation.h"
#include "platform/confine.h"
#include "storage/storage.h"

namespace zelvane::library {

inline const base::Error ErrOpaqueNameCollision = base::NewError("library: opaque-name collision limit reached");
inline const base::Error ErrUnsafeProtectedStore = base::NewError("library: protected store is not a safe directory");
inline const base::Error ErrAmbiguousFastRename = base::NewError("library: ambiguous Fast Mode rename state");
inline const base::Error ErrAmbiguousFastRestoreRename =
    base::NewError("library: ambiguous Fast Mode restore rename state");
// A rename between a file's folder and its store cannot cross file
// systems (btrfs subvolumes are indexed as one root but are not one
// volume to rename()).
inline const base::Error ErrFastOtherFileSystem =
    base::NewError("library: Fast Mode file is on another file system than its protected store");
// Concealing one name of a file with several would change them all.
inline const base::Error ErrFastHardLinked = base::NewError("library: Fast Mode file has more than one hard link");

// "missing", "inaccessible", "non_regular" or "regular", looked up without
// following the last element (a link is "non_regular").
enum class fastPath { missing, inaccessible, nonRegular, regular };
std::string_view fastPathName(fastPath state);
struct fastPathLookup {
  fastPath state = fastPath::inaccessible;
  base::Error err;  // with "inaccessible" only
};
fastPathLookup fastPathState(const storage::LocalFileStorage& root, std::string_view rel);

// The same checks as verifyFastRestoredPath for the concealed bytes.
base::Status verifyFastConcealedPath(const storage::LocalFileStorage& root, std::string_view rel,
                                     const fastconceal::RecoveryPlan& plan);
// At "prepared" with the file already moved into the store: the size and
// fingerprint match the plan and every region holds its original bytes
// or, where the concealment had begun before the "renamed" checkpoint was
// lost, its concealed bytes. Otherwise verifyFastRestoredPath's error.
base::Status verifyFastMovedPath(const storage::LocalFileStorage& root, std::string_view rel,
                                 const fastconceal::RecoveryPlan& plan);
// The original path is gone and the object is a concealed plain file.
base::Status verifyFastProtectionOutcome(const storage::LocalFileStorage& root, std::string_view originalRel,
                                         std::string_view protectedRel, const fastconceal::RecoveryPlan& plan);

// ".zelvane" at the top of the root: made with mode 0700 when missing (the
// root flushed after), accepted when it is a real folder, else
// ErrUnsafeProtectedStore. Returns the store's device number.
base::Result<dev_t> ensureProtectedStore(const std::string& rootPath);

// The plan a journal record carries; a size beyond the signed range is
// ErrInvalidRecoveryPlan.
base::Result<fastconceal::RecoveryPlan> planFromOperation(const operations::Plan& p);
// The plan an asset's recovery record gives, or the catalogue's
// ErrInvalidRecord when the record is absent, of another version or
// without regions.
base::Result<fastconceal::RecoveryPlan> planFromAsset(const catalogue::Asset& asset);

// Opens a file beneath the root for reading and writing through the
// confinement layer and claims it exclusively (no other descriptor open).
base::Result<base::File> openFastExclusive(const storage::LocalFileStorage& root, std::string_view rel);

// Renames from to to beneath the root, never over an existing entry
// (storage::ErrDestinationExists), and flushes both folders before it
// returns, so the checkpoint that follows never runs ahead of the move.
base::Status renameFlushingBoth(const storage::LocalFileStorage& root, std::string_view from, std::string_view to);

// The folder of a root-relative path ("" at the top).
std::string relativeFolder(std::string_view rel);

// Test seams of the two journals; null outside tests.
struct fastJournalTestSeams {
  // Called just before ("before") and after ("after") every checkpoint and
  // every completion, with the record's kind and the stage being stored;
  // an error returned before the write stops the journal there, as a crash
  // at that point would (the record keeps its stage).
  std::function<base::Error(std::string_view when, std::string_view kind, std::string_view stage)> step;
  // Stands in for the device number of the protected store.
  std::function<dev_t(dev_t)> storeDevice;
};

}  // namespace zelvane::library
