/*
 * Decides which stage of an operation may follow which, and creates and moves records by those
 * rules. The allowed steps are constant tables that CanTransition searches by kind. NewRecord
 * builds the first record, and Advance checks each later move before returning a changed copy;
 * storing it is left to the caller.
 */
#include "operations/operation.h"

#include "base/random.h"

namespace zelvane::operations {

namespace {

struct Step {
  std::string_view from, to;
};

constexpr Step kProtectChain[] = {
    {kStagePrepared, kStageRenamed},
    {kStageRenamed, kStageConcealed},
    {kStageConcealed, kStageVerified},
    {kStageVerified, kStageComplete},
};

// The chains part at prepared and share no stage again until complete, so the first step fixes the
// path even though both lie in one table.
constexpr Step kRestoreChains[] = {
    // Secure Mode restore.
    {kStagePrepared, kStageOutputWritten},
    {kStageOutputWritten, kStageOutputVerified},
    {kStageOutputVerified, kStagePublished},
    {kStagePublished, kStageProtectedRemoved},
    {kStageProtectedRemoved, kStageComplete},
    // Fast Mode restore.
    {kStagePrepared, kStageBytesRestored},
    {kStageBytesRestored, kStageRenamed},
    {kStageRenamed, kStageVerified},
    {kStageVerified, kStageComplete},
};

// Only a direct step matches: prepared to concealed is refused although concealed comes later in
// the protect chain.
template <std::size_t N>
bool inChain(const Step (&chain)[N], std::string_view from, std::string_view to) {
  for (const Step& s : chain) {
    if (s.from == from && s.to == to) return true;
  }
  return false;
}

std::string newOperationID() { return base::NewRandomID(); }

const base::Clock& clockOr(const base::Clock* clock) { return clock ? *clock : base::SystemClock(); }

}  // namespace

bool ValidMode(std::string_view mode) { return mode == kModeFast || mode == kModeSecure; }

bool ValidKind(std::string_view kind) { return kind == kKindProtect || kind == kKindRestore; }

bool ValidStage(std::string_view stage) {
  for (std::string_view s : {kStagePrepared, kStageRenamed, kStageConcealed, kStageVerified, kStageComplete,
                             kStageOutputWritten, kStageOutputVerified, kStagePublished, kStageProtectedRemoved,
                             kStageBytesRestored, kStageFailed}) {
    if (stage == s) return true;
  }
  return false;
}

bool CanTransition(std::string_view kind, std::string_view from, std::string_view to) {
  // Complete and failed are final, so neither can turn into failed.
  if (to == kStageFailed) return from != kStageComplete && from != kStageFailed;
  // The kind is not checked here: whatever is not protect uses the restore chains. NewRecord
  // admits only the two valid kinds.
  if (kind == kKindProtect) return inChain(kProtectChain, from, to);
  return inChain(kRestoreChains, from, to);
}

base::Result<Record> NewRecord(std::string_view mode, std::string_view kind, const Plan& plan,
                               const base::Clock* clock) {
  // The plan's other fields, such as the fingerprint and the regions, may still be empty.
  if (!ValidMode(mode) || !ValidKind(kind) || plan.Version != 1 || plan.AssetID.empty() ||
      plan.StorageRootID.empty() || plan.OriginalRelative.empty() || plan.ProtectedRelative.empty() ||
      plan.OriginalName.empty()) {
    return ErrInvalidRecord;
  }
  // The clock is read once so that both times of a new record are equal.
  std::int64_t now = clockOr(clock).NowUnixMilli();
  Record r;
  r.ID = newOperationID();
  r.Sequence = 1;
  r.Mode = std::string(mode);
  r.Kind = std::string(kind);
  r.Stage = std::string(kStagePrepared);
  r.CreatedUnixMS = now;
  r.UpdatedUnixMS = now;
  r.Plan = plan;
  return r;
}

base::Result<Record> Advance(const Record& record, std::string_view target, std::string_view errorCode,
                             const base::Clock* clock) {
  if (!CanTransition(record.Kind, record.Stage, target)) return ErrInvalidTransition;
  // The ID, the plan and the creation time carry over unchanged.
  Record next = record;
  next.Sequence = record.Sequence + 1;
  next.Stage = std::string(target);
  next.ErrorCode = std::string(errorCode);
  next.UpdatedUnixMS = clockOr(clock).NowUnixMilli();
  return next;
}

}  // namespace zelvane::operations
