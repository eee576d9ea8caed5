// The library's side of the active-media-reference reconciliation: the
// catalogue pass under the main lock, with its counts recorded.
#include "catalogue/catalogue.h"
#include "library/service.h"

namespace zelvane::library {

// Runs the catalogue's pass over active media references and logs its counts, once it has
// succeeded. The public entry takes mu and calls the locked form, which a caller already holding
// mu uses directly and may hand the records of a root it has just written.
base::Result<catalogue::ActiveReferenceReconcileResult> Service::reconcileActiveMediaReferencesLocked(
    const base::Context& ctx, const catalogue::KnownRootRecords* known) {
  if (!catalogue) return ErrProfileLocked;
  auto r = catalogue->ReconcileActiveMediaReferences(ctx, known);
  if (!r.ok()) return r.error();
  diagnostic("Library", "ActiveReferencesReconciled",
             {{"activeMedia", r->ActiveMedia},
              {"playlistsChecked", r->PlaylistsChecked},
              {"playlistsChanged", r->PlaylistsChanged},
              {"playlistItemsRemoved", r->PlaylistItemsRemoved},
              {"recentEntriesRemoved", r->RecentEntriesRemoved},
              {"metadataRowsRemoved", r->MetadataRowsRemoved}});
  return r;
}

// Passes no known records, so the catalogue has to rely on its own.
base::Result<catalogue::ActiveReferenceReconcileResult> Service::ReconcileActiveMediaReferences(
    const base::Context& ctx) {
  base::MutexLock held(mu);
  return reconcileActiveMediaReferencesLocked(ctx);
}

}  // namespace zelvane::library
