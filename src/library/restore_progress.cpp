/*
 * Writes a restore progress record as a JSON object whose keys follow the order of the
 * assignments, which ordered_json keeps. A reader must take an absent key as zero, empty or false;
 * the phase, detail, name and current byte counts are present whatever they hold.
 */
#include "library/restore_progress.h"

#include <nlohmann/json.hpp>

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const RestoreProgress& p) {
  // Replaces whatever j held, so no key from an earlier use survives.
  j = nlohmann::ordered_json::object();
  if (!p.TaskID.empty()) j["taskId"] = p.TaskID;
  if (!p.RootID.empty()) j["rootId"] = p.RootID;
  if (!p.Folder.empty()) j["folder"] = p.Folder;
  j["phase"] = p.Phase;
  j["detail"] = p.Detail;
  if (p.DetailMessage) j["detailMessage"] = *p.DetailMessage;
  j["name"] = p.Name;
  // Positions count from 1, which leaves 0 free to mean an unnumbered item.
  if (p.FileIndex != 0) j["fileIndex"] = p.FileIndex;
  if (p.FileTotal != 0) j["fileTotal"] = p.FileTotal;
  j["bytesProcessed"] = p.BytesProcessed;
  j["bytesTotal"] = p.BytesTotal;
  if (p.OverallProcessed != 0) j["overallProcessed"] = p.OverallProcessed;
  if (p.OverallTotal != 0) j["overallTotal"] = p.OverallTotal;
  if (p.QueueRemaining != 0) j["queueRemaining"] = p.QueueRemaining;
  if (p.Restored != 0) j["restored"] = p.Restored;
  if (p.Skipped != 0) j["skipped"] = p.Skipped;
  if (p.Failed != 0) j["failed"] = p.Failed;
  if (p.ElapsedMS != 0) j["elapsedMs"] = p.ElapsedMS;
  if (p.CompletedUnixMS != 0) j["completedUnixMs"] = p.CompletedUnixMS;
  if (!p.RestoredNames.empty()) j["restoredNames"] = p.RestoredNames;
  if (!p.CleanupPerformed.empty()) j["cleanupPerformed"] = p.CleanupPerformed;
  if (p.ZelvaneRemoved) j["zelvaneRemoved"] = true;
}

}  // namespace zelvane::library
