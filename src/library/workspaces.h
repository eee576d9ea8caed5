// The External Workspace as the page sees it: the plan of a release, the
// view of a workspace record and the progress of its long operations, and
// the helpers the release, the review and the re-protection share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "localisation/localisation.h"
#include "platform/confine.h"
#include "storage/storage.h"
#include "workspace/record.h"

namespace zelvane::library {

// One progress report of a release, review or re-protection ("operation":
// "release", "review" or "reprotect").
struct WorkspaceProgress {
  std::string WorkspaceID;
  std::string Operation;
  std::string Phase;
  std::string Detail;
  std::optional<localisation::Message> DetailMessage;  // left out when none
  std::string CurrentName;
  std::int64_t FileIndex = 0;
  std::int64_t FileTotal = 0;
  std::int64_t FilesCompleted = 0;
  std::uint64_t BytesProcessed = 0;
  std::uint64_t BytesTotal = 0;
  std::int64_t OverallProgress = 0;
  bool operator==(const WorkspaceProgress&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceProgress& p);

// Called with the main lock held: it only forwards.
using WorkspaceProgressFunc = std::function<void(const WorkspaceProgress&)>;

struct WorkspacePlanItem {
  std::string AssetID;
  std::string Name;
  std::string RelativePath;
  std::uint64_t Size = 0;
  bool Collision = false;
  bool operator==(const WorkspacePlanItem&) const = default;
};

inline constexpr std::string_view kWorkspacePlanWarning =
    "This workspace contains readable media. External players and Windows may retain history, thumbnails or "
    "cached data. Cleanup is ordinary deletion, not secure erasure.";
inline constexpr std::string_view kWorkspacePlanWarningKey =
    "recovery.warning.this_workspace_contains_readable_media_external_players_and_windows_may";
inline constexpr std::string_view kWorkspacePlaintextWarning =
    "Readable media exists outside encryption. Zelvane cannot control player history, Windows recent items, "
    "thumbnails, caches, paging files, backups or forensic recovery after ordinary deletion.";

struct WorkspacePlan {
  std::string Destination;
  std::uint64_t RequiredBytes = 0;
  std::uint64_t FreeBytes = 0;
  bool CanProceed = false;
  std::vector<WorkspacePlanItem> Items;
  std::vector<std::string> Collisions;
  std::string Warning;
  std::optional<localisation::Message> WarningIdentity;  // left out when none
  bool operator==(const WorkspacePlan&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WorkspacePlan& p);

struct WorkspaceEntryView {
  std::string ID;
  std::string AssetID;
  std::string Name;
  std::string RelativePath;
  std::uint64_t Size = 0;
  std::string Classification;
  bool Released = false;
  bool Complete = false;
  bool operator==(const WorkspaceEntryView&) const = default;
};

struct WorkspaceView {
  std::string ID;
  std::string State;
  std::string RootPath;
  std::int64_t CreatedUnixMs = 0;
  std::int64_t UpdatedUnixMs = 0;
  std::int64_t FilesTotal = 0;
  std::int64_t FilesReleased = 0;
  bool NeedsRecovery = false;
  std::string PlaintextWarning;
  std::vector<WorkspaceEntryView> Entries;
  bool operator==(const WorkspaceView&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceView& v);

// What the operations that answer a plan or a view give back: the view as
// far as the record got, beside the error.
struct WorkspacePlanOutcome {
  WorkspacePlan plan;
  base::Error err;
};
struct WorkspaceOutcome {
  WorkspaceView view;
  base::Error err;
};

WorkspaceView workspaceView(const workspace::Record& record);

// The plan's destination below which an asset's copy is written: its
// cleaned relative path, or the base name of its file name when that path
// is empty, ".", a volume form or climbs out.
std::string safeWorkspaceRelative(std::string_view relativePath, std::string_view fileName);

// Builds one WorkspaceProgress per report; absent callback, nothing.
struct workspaceReporter {
  const WorkspaceProgressFunc* emit = nullptr;
  std::string workspaceID;
  std::string operation;
  std::string name;
  std::int64_t index = 0;  // 1-based
  std::int64_t total = 0;
  void report(std::string_view phase, std::string_view detail, std::uint64_t done, std::uint64_t bytesTotal,
              std::int64_t percent, bool fileDone) const;
};

// a + d/t × w, at most c; c when t is 0.
std::int64_t workspaceBand(std::int64_t a, std::uint64_t d, std::uint64_t t, std::int64_t w, std::int64_t c);

// A file hashed through the confinement layer: the bytes read, their
// digest, and the device and inode of the very file read, so a caller can
// refuse to delete an entry swapped in after the hash.
struct hashedPlaintext {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  dev_t dev = 0;
  ino_t ino = 0;
  base::Error err;
};
// Opens rel below the storage's root without following any link, refuses
// anything but a regular file (ErrWorkspaceStorageUnavailable) and streams
// it in 1 MiB pieces, reporting (done, stat size) after each.
hashedPlaintext hashPlaintext(const base::Context& ctx, const storage::LocalFileStorage& store, std::string_view rel,
                              const std::function<void(std::uint64_t, std::uint64_t)>& progress);

// Removes the restore writer's abandoned temporaries anywhere below the
// workspace folder (links not followed, other mounts not entered).
base::Status cleanupReleaseTemps(const std::string& root);

// What stands at a canonical relative path below a root when names that
// differ only in letter case count as the same: the entry itself, a case
// twin of it (or of one of its folders), or nothing.
struct foldedPresence {
  enum kind { missing, exact, twin } kind = missing;
  platform::EntryInfo info;  // exact only
  base::Error err;           // the look-up failed for another reason
};
foldedPresence lookFolded(const std::string& root, std::string_view rel);

}  // namespace zelvane::library
