/*
 * Reads and changes two preferences, the automatic use of custom playback and the idle lock
 * minutes, which live in one settings record of the catalogue. A setter holds mu from reading the
 * record to writing it back, so two setters cannot undo each other's change. Reading needs only an
 * open catalogue, while changing needs the Full scope. The diagnostic event follows a successful
 * write, so a failed one leaves no event.
 */
#include "catalogue/catalogue.h"
#include "library/service.h"

namespace zelvane::library {

// The struct is written with its namespace because inside the class the bare name means this
// method.
base::Result<library::CustomPlaybackSettings> Service::CustomPlaybackSettings(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  return library::CustomPlaybackSettings{settings->AutomaticCustomPlaybackWithSkipScenes};
}

base::Result<library::CustomPlaybackSettings> Service::SetAutomaticallyUseCustomPlayback(const base::Context& ctx,
                                                                                         bool on) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  // Only this field of the record just read changes; the rest is written back as it was.
  settings->AutomaticCustomPlaybackWithSkipScenes = on;
  ZV_TRY(catalogue->PutQUARN7Settings(ctx, *settings));
  diagnostic("SavedMoments", "CustomPlaybackPreferenceUpdated", {{"enabled", on}});
  return library::CustomPlaybackSettings{on};
}

// Read in either scope: the idle monitor of a Family session needs it too.
base::Result<library::AutomaticLockSettings> Service::AutomaticLockSettings(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  return library::AutomaticLockSettings{settings->IdleLockMinutes};
}

base::Result<library::AutomaticLockSettings> Service::SetAutomaticLockMinutes(const base::Context& ctx,
                                                                              std::int64_t minutes) {
  // Tested before the lock and the scope, so a value out of range gets this error even while the
  // profile is locked. Both ends are allowed, and 0 is refused.
  if (minutes < 1 || minutes > catalogue::kMaxIdleLockMinutes) return ErrAutomaticLockRange;
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  settings->IdleLockMinutes = minutes;
  ZV_TRY(catalogue->PutQUARN7Settings(ctx, *settings));
  diagnostic("Security", "IdleLockSettingUpdated", {{"timeoutMinutes", minutes}});
  return library::AutomaticLockSettings{minutes};
}

}  // namespace zelvane::library
