// The persisted task list: the user-visible record of long protection and
// restore runs, kept so that it survives a lock, a restart or a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::catalogue {

using TaskState = std::string;
inline constexpr std::string_view kTaskQueued = "queued";
inline constexpr std::string_view kTaskRunning = "running";
inline constexpr std::string_view kTaskPausing = "pausing";
inline constexpr std::string_view kTaskPaused = "paused";
inline constexpr std::string_view kTaskResuming = "resuming";
inline constexpr std::string_view kTaskCompleted = "completed";
inline constexpr std::string_view kTaskCancelled = "cancelled";
inline constexpr std::string_view kTaskFailed = "failed";

inline constexpr std::string_view kTaskProtectFolder = "protect_folder";
inline constexpr std::string_view kTaskProtectItems = "protect_items";
inline constexpr std::string_view kTaskRestoreFolder = "restore_folder";
inline constexpr std::string_view kTaskScan = "scan";

bool validTaskState(std::string_view state);
bool validTaskKind(std::string_view kind);

// The sealed part of a task.
struct OperationTaskPrivate {
  std::uint16_t Version = 0;
  std::string Path;
  std::vector<std::string> Paths;
  std::vector<std::string> Exclusions;
  std::string Mode;
  std::vector<std::string> AssetIDs;
  std::string ErrorCode;

  bool operator==(const OperationTaskPrivate&) const = default;
};

struct OperationTaskRecord {
  std::string ID;
  std::uint16_t MetadataVersion = 0;
  std::string Kind;
  TaskState State;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  OperationTaskPrivate Private;

  bool operator==(const OperationTaskRecord&) const = default;
};

}  // namespace zelvane::catalogue
