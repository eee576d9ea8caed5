/*
 * Runs the page's recovery calls against the library service and returns each outcome as JSON text
 * beside an error. The long ones go through inRecoverySlot, which checks app.ready(), claims the
 * media operation slot, runs the given callback with the slot's context and then frees the slot.
 * Progress reaches the page through the function that recoveryEvents builds. Listing the discovery
 * locations needs only the ready check.
 */
#include "app/recovery_runs.h"

#include <nlohmann/json.hpp>

#include "app/answers.h"
#include "app/app.h"
#include "app/events.h"
#include "catalogue/errors.h"
#include "library/moved_media.h"
#include "library/protected_media_batch.h"
#include "library/recovery_progress.h"

namespace zelvane::app {

namespace {

// The returned function holds app by reference, so app must outlive the library call that uses it.
library::RecoveryProgressFunc recoveryEvents(App& app) {
  return [&app](const library::RecoveryProgress& p) {
    nlohmann::ordered_json j = p;
    emitRecoveryProgress(app, j.dump());
  };
}

// Runs one library call inside the operation slot; gate or slot refusals
// come back as the error beside an empty value.
template <class Run>
Answer inRecoverySlot(App& app, const std::string& empty, Run&& run) {
  Answer out;
  out.value = empty;
  if ((out.err = app.ready())) return out;
  auto slot = app.beginOperation();
  if (!slot.ok()) {
    out.err = slot.error();
    return out;
  }
  // The callback's Answer replaces out entirely. The empty value therefore serves refusals only,
  // and a callback that fails has to set whatever value it wants sent.
  out = run(slot->ctx);
  slot->finish();
  return out;
}

// The result is encoded even beside an error, so whatever the scan put in it still reaches the
// page.
Answer fromScan(const library::MovedMediaScanOutcome& o) {
  Answer a;
  a.value = encode(o.result);
  a.err = o.err;
  return a;
}

// The records sent on refusal are encoded once and have the same shape as a real result, so the
// page can read both alike.
const std::string kEmptyScan = [] { return encode(library::MovedMediaScanResult{}); }();
const std::string kEmptyAsset = [] { return encode(library::AssetView{}); }();

}  // namespace

Answer bindDiscoverRemovedProtectedMedia(App& app, Args&) {
  return inRecoverySlot(app, "null", [&](const base::Context& ctx) {
    auto found = app.service()->DiscoverRemovedProtectedMediaWithProgress(ctx, recoveryEvents(app));
    Answer a;
    if (!found.ok()) {
      a.err = found.error();
      return a;
    }
    // Finding nothing leaves the value at Answer's default instead of sending an empty array.
    if (found->empty()) return a;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& v : *found) list.push_back(v);
    a.value = list.dump();
    return a;
  });
}

Answer bindRestoreRemovedProtectedMedia(App& app, Args& a) {
  return inRecoverySlot(app, kEmptyAsset, [&](const base::Context& ctx) {
    return answer(app.service()->RestoreRemovedProtectedMediaWithProgress(ctx, a[0].str, recoveryEvents(app)));
  });
}

// Does not claim the slot, so it can answer while a long operation is running.
Answer bindListProtectedMediaDiscoveryLocations(App& app, Args&) {
  Answer out;
  if ((out.err = app.ready())) return out;
  auto listed = app.service()->ListProtectedMediaDiscoveryLocations();
  if (!listed.ok()) {
    out.err = listed.error();
    return out;
  }
  if (listed->empty()) return out;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& l : *listed) list.push_back(l);
  out.value = list.dump();
  return out;
}

Answer bindDiscoverMovedProtectedMediaInLocation(App& app, Args& a) {
  return inRecoverySlot(app, kEmptyScan, [&](const base::Context& ctx) {
    return fromScan(app.service()->DiscoverMovedProtectedMedia(ctx, {a[0].str}, recoveryEvents(app)));
  });
}

Answer bindDiscoverMovedProtectedMediaOnAvailableDrives(App& app, Args&) {
  return inRecoverySlot(app, kEmptyScan, [&](const base::Context& ctx) {
    return fromScan(app.service()->DiscoverMovedProtectedMediaOnAvailableDrives(ctx, recoveryEvents(app)));
  });
}

Answer bindDiscoverMovedProtectedMediaOnSelectedDrives(App& app, Args& a) {
  return inRecoverySlot(app, kEmptyScan, [&](const base::Context& ctx) {
    return fromScan(app.service()->DiscoverMovedProtectedMediaOnSelectedDrives(ctx, a[0].list, recoveryEvents(app)));
  });
}

Answer bindReconnectMovedProtectedMedia(App& app, Args& a) {
  return inRecoverySlot(app, kEmptyAsset, [&](const base::Context& ctx) {
    return answer(app.service()->ReconnectMovedProtectedMedia(ctx, a[0].str, a[1].str, recoveryEvents(app)));
  });
}

Answer bindAdoptDiscoveredProtectedMedia(App& app, Args& a) {
  return inRecoverySlot(app, kEmptyAsset, [&](const base::Context& ctx) {
    return answer(app.service()->AdoptDiscoveredProtectedMedia(ctx, a[0].str, a[1].str, recoveryEvents(app)));
  });
}

Answer bindImportDiscoveredProtectedMediaBatch(App& app, Args& a) {
  // Built ahead of the slot because a bad request below needs it too.
  const std::string empty = encode(library::ProtectedMediaBatchResult{});
  std::vector<library::ProtectedMediaImportRequest> requests;
  // Anything but an array leaves the batch empty, and the library is still called with it.
  if (a[0].json && a[0].json->is_array()) {
    for (const nlohmann::json& item : *a[0].json) {
      // One item that does not convert refuses the whole batch before the slot is claimed: if the
      // second of three is bad, the first and third are not imported either.
      auto r = library::protectedMediaImportRequestFromJSON(item);
      if (!r.ok()) {
        Answer bad;
        bad.value = empty;
        bad.err = r.error();
        return bad;
      }
      requests.push_back(std::move(*r));
    }
  }
  return inRecoverySlot(app, empty, [&](const base::Context& ctx) {
    library::ProtectedMediaBatchOutcome o =
        app.service()->ImportDiscoveredProtectedMediaBatch(ctx, requests, recoveryEvents(app));
    Answer out;
    // Result and error travel together, so a batch that ends in an error still reports what its
    // result holds.
    out.value = encode(o.result);
    out.err = o.err;
    return out;
  });
}

}  // namespace zelvane::app
