/*
 * Turns a plan into a stored first record, then moves that record on one step at a time: read it,
 * check the move, edit a copy, write the copy back against what was read.
 */
#include "jobs/engine.h"

namespace zelvane::jobs {

Engine NewEngine(Store& store) { return Engine(store, base::SystemClock()); }

base::Result<Record> Engine::Create(const base::Context& ctx, const Plan& plan) {
  if (plan.Version == 0 || plan.StorageRootID.empty() || plan.SourceRelative.empty() || plan.OriginalName.empty()) {
    return ErrInvalidStateTransition;
  }
  std::int64_t now = clock_->NowUnixMilli();
  Record r;
  r.ID = newJobID();
  r.Sequence = 1;
  r.Stage = std::string(kStageDiscovered);
  r.CreatedUnixMS = now;
  r.UpdatedUnixMS = now;
  r.Plan = plan;
  if (auto st = store_->CreateJob(ctx, r); !st.ok()) return st.error();
  return r;
}

base::Result<Record> Engine::Advance(const base::Context& ctx, std::string_view id, std::string_view target,
                                     const Mutation& mutation) {
  auto loaded = store_->GetJob(ctx, id);
  if (!loaded.ok()) return loaded.error();
  if (!CanTransition(loaded->Stage, target)) return ErrInvalidStateTransition;
  Record next = *loaded;
  // The mutation edits the copy, so its error leaves the stored row as it was.
  if (mutation) {
    if (auto st = mutation(next.Plan); !st.ok()) return st.error();
  }
  next.Stage = std::string(target);
  next.Sequence = loaded->Sequence + 1;
  next.UpdatedUnixMS = clock_->NowUnixMilli();
  // A writer that got in since the read makes this fail; the error goes to the caller with no
  // retry here.
  if (auto st = store_->TransitionJob(ctx, next, loaded->Stage, loaded->Sequence); !st.ok()) return st.error();
  return next;
}

}  // namespace zelvane::jobs
