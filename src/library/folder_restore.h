// The folder restore run: a protected storage root turned back into plain
// files in place, entry by entry from its folder record, and what the run
// and the other restore paths share (the recreated folders, the second
// check of a restored file).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "catalogue/assets.h"
#include "library/restore_progress.h"

namespace zelvane::storage {
class LocalFileStorage;
}

namespace zelvane::fastconceal {
struct RecoveryPlan;
}

namespace zelvane::library {

// What the folder run returns to the page; State is empty when the run
// failed, except for "Unavailable" and a folder that could not be made.
struct FolderRestoreResult {
  std::string RootID;
  std::int64_t Restored = 0;
  std::int64_t Unresolved = 0;
  std::string State;
  std::vector<std::string> RestoredNames;
  std::vector<std::string> CleanupPerformed;
  bool ZelvaneRemoved = false;
  std::int64_t CompletedUnixMS = 0;
  bool operator==(const FolderRestoreResult&) const = default;
};
// "rootId", "restored", "unresolved", "state", then "restoredNames",
// "cleanupPerformed", "zelvaneRemoved", "completedUnixMs", each left out
// when empty, false or zero.
void to_json(nlohmann::ordered_json& j, const FolderRestoreResult& r);

// The run's outcome: the result always, beside the error that ended it
// (null on success).
struct FolderRestoreOutcome {
  FolderRestoreResult result;
  base::Error err;
};

inline const base::Error ErrRestoredIdentityMismatch = base::NewError("library: restored file identity mismatch");
inline const base::Error ErrInvalidRestoredHierarchy =
    base::NewError("library: invalid restored directory hierarchy");

// One folder level below an existing parent, made with the user's default
// folder mode; an ordinary folder already there is accepted. A link, a
// file or another entry in its place, and a missing level whose name folds
// like an existing sibling, fail with "storage: destination exists".
// Everything is resolved through the root's descriptor without following
// links.
base::Status ensureRestoredDirectory(const std::string& rootPath, std::string_view relativeDirectory);
// Every missing level of the root-relative folder, parents first; an
// empty, "." or ".." element is ErrInvalidRestoredHierarchy. Idempotent.
base::Status ensureRestoredHierarchy(const std::string& rootPath, std::string_view relativeDirectory);

// The open file holds the original bytes of every region of the plan and
// its size and fingerprint match ("fast conceal: file changed").
base::Status verifyFastRestoredFile(const base::File& file, const fastconceal::RecoveryPlan& plan);
// The same for a file beneath a root, opened there without following links.
base::Status verifyFastRestoredPath(const storage::LocalFileStorage& root, std::string_view relativePath,
                                    const fastconceal::RecoveryPlan& plan);

// The whole open file is exactly size bytes whose SHA-256 is the expected
// one (else "cryptofile: authentication failed"); read in 1 MiB pieces,
// the context checked before each, progress (processed, total) after each.
using PlaintextProgressFunc = std::function<void(std::uint64_t processed, std::uint64_t total)>;
base::Status verifyPlaintextFileWithProgress(const base::Context& ctx, const base::File& file, std::uint64_t size,
                                             const PlaintextProgressFunc& progress,
                                             const std::array<std::uint8_t, 32>& sha256);
// The same for an absolute path, opened without following a link.
base::Status verifyPlaintextPathWithProgress(const base::Context& ctx, const std::string& path, std::uint64_t size,
                                             const PlaintextProgressFunc& progress,
                                             const std::array<std::uint8_t, 32>& sha256);

// The restored file of the asset under the root is still its bytes: a
// regular file of PlaintextSize bytes (ErrRestoredIdentityMismatch) holding
// the original regions (Fast Mode) or the recorded digest (Secure Mode).
base::Status checkRestoredAsset(const std::string& rootPath, const catalogue::Asset& asset);

}  // namespace zelvane::library
