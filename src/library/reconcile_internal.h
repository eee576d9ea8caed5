// What the availability pass and the location reconciliation share: the
// write of one probed root onto the root as it is stored now.
#pragma once

#include "catalogue/roots.h"
#include "library/reconcile.h"
#include "library/root_paths.h"
#include "library/roots_availability.h"
#include "library/service.h"

namespace zelvane::library {

// The stored root with only the fields an availability probe decides taken
// from the probed copy, so what else changed while the probe ran stays.
catalogue::StorageRoot withProbedAvailability(catalogue::StorageRoot stored, const catalogue::StorageRoot& probed);

struct Service::probedWrite {
  enum skipped { none, gone, moved, failed };
  // none: written. gone: removed or (de)activated meanwhile (err holds the
  // catalogue's not-found error when removed). moved: moved or rebound
  // meanwhile, nothing written. failed: the probe was cut short, the
  // library locked, or the root could not be read again (err says which).
  skipped skip = none;
  // The root as written, or as stored now when skipped.
  catalogue::StorageRoot root;
  bool available = false;
  std::int64_t missing = 0;
  // The rescan's report, when there was one.
  ReconciliationOutcome reconciled;
  // A periodic write's view of the root, as written or as stored now.
  FolderView view;
  base::Error err;
};

}  // namespace zelvane::library
