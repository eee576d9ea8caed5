/*
 * Takes a list of import requests, cleans it, and runs the items one after another through the
 * reconnect or adopt function held in the service's recovery places. The size and the session's
 * scope are checked before the first item runs. After that a failing item is only counted and
 * listed, and the loop goes on to the next. Progress from the batch and from the items passes
 * through one throttle, and diagnostic summaries are gathered along the way and written together
 * at the end. The JSON functions turn requests and results to and from the page's form.
 */
#include "library/protected_media_batch.h"

#include <chrono>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "catalogue/errors.h"
#include "diagnostics/store.h"
#include "library/asset_view.h"
#include "library/error_category.h"
#include "library/errors.h"
#include "library/recovery_progress.h"

namespace zelvane::library {

namespace {

constexpr std::string_view kOperation = "discovery_import";
constexpr std::string_view kActionReconnect = "reconnect";
constexpr std::string_view kActionAdopt = "adopt";
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// The first three keys are written even when their values are empty.
void to_json(nlohmann::ordered_json& j, const ProtectedMediaImportRequest& r) {
  j = nlohmann::ordered_json::object();
  j["assetId"] = r.AssetID;
  j["candidatePath"] = r.CandidatePath;
  j["action"] = r.Action;
  if (!r.ProtectionMode.empty()) j["protectionMode"] = r.ProtectionMode;
  if (!r.DiagnosticScanID.empty()) j["diagnosticScanId"] = r.DiagnosticScanID;
  if (!r.DiagnosticCandidateID.empty()) j["diagnosticCandidateId"] = r.DiagnosticCandidateID;
}

// Walks one table of key and target field, so all six keys follow the same rules and keys outside
// the table are ignored. Nothing is trimmed or checked for meaning here: a null document gives an
// empty request, which normaliseProtectedMediaBatch later drops because its id is not 32 bytes
// long.
base::Result<ProtectedMediaImportRequest> protectedMediaImportRequestFromJSON(const nlohmann::json& j) {
  ProtectedMediaImportRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return catalogue::ErrInvalidRecord;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"assetId", &r.AssetID},
                            {"candidatePath", &r.CandidatePath},
                            {"action", &r.Action},
                            {"protectionMode", &r.ProtectionMode},
                            {"diagnosticScanId", &r.DiagnosticScanID},
                            {"diagnosticCandidateId", &r.DiagnosticCandidateID}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return catalogue::ErrInvalidRecord;
    *field = it->get<std::string>();
  }
  return r;
}

void to_json(nlohmann::ordered_json& j, const ProtectedMediaImportFailure& f) {
  j = nlohmann::ordered_json{{"assetId", f.AssetID}, {"candidatePath", f.CandidatePath}, {"reasonCode", f.ReasonCode}};
}

void to_json(nlohmann::ordered_json& j, const ProtectedMediaBatchResult& r) {
  // Started as an array because a default JSON value is null: with no failures the loop adds
  // nothing and the key must still read [].
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const ProtectedMediaImportFailure& f : r.Failures) failures.push_back(f);
  j = nlohmann::ordered_json{{"requested", r.Requested}, {"completed", r.Completed}, {"reconnected", r.Reconnected},
                             {"adopted", r.Adopted},     {"failed", r.Failed},       {"cancelled", r.Cancelled},
                             {"failures", failures},     {"elapsedMs", r.ElapsedMS}};
}

std::vector<ProtectedMediaImportRequest> normaliseProtectedMediaBatch(
    const std::vector<ProtectedMediaImportRequest>& requests) {
  std::vector<ProtectedMediaImportRequest> out;
  std::set<std::string> seen;
  for (const ProtectedMediaImportRequest& in : requests) {
    ProtectedMediaImportRequest r;
    // Trimmed and lower-cased before the length test and the key below, so the same id in capitals
    // or with spaces around it counts as the same asset.
    r.AssetID = base::SimpleLower(base::TrimSpace(in.AssetID));
    r.CandidatePath = trimmed(in.CandidatePath);
    r.Action = base::SimpleLower(base::TrimSpace(in.Action));
    r.ProtectionMode = base::SimpleLower(base::TrimSpace(in.ProtectionMode));
    r.DiagnosticScanID = trimmed(in.DiagnosticScanID);
    r.DiagnosticCandidateID = trimmed(in.DiagnosticCandidateID);
    // A relative path is never resolved against the process's folder.
    if (r.AssetID.size() != 32 || r.CandidatePath.empty() || r.CandidatePath.front() != '/') continue;
    if (r.Action != kActionReconnect && r.Action != kActionAdopt) continue;
    // The path is compared exactly, as the file system does: two paths
    // that differ only in letter case are two objects here.
    std::string key = r.Action;
    // The zero byte marks where one part of the key ends and the next begins.
    key.push_back('\0');
    key += r.AssetID;
    key.push_back('\0');
    key += r.CandidatePath;
    // The first request with a key wins, along with its protection mode and diagnostic ids. These
    // are not part of the key, so a later twin that differs only there is dropped too.
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Both functions in recoveryPlaces start out as this one, so an item run before recovery puts its
// own in place counts as failed instead of calling an empty std::function.
base::Result<AssetView> recoveryNotAvailableYet(const base::Context&, std::string_view, std::string_view,
                                                const RecoveryProgressFunc&, bool) {
  return ErrRecoveryNotAvailable;
}

// The error in the outcome speaks for the call, not for the items: a batch in which every item
// failed still returns without one. After a cancellation the counts and failures gathered so far
// come back together with the error.
ProtectedMediaBatchOutcome Service::ImportDiscoveredProtectedMediaBatch(
    const base::Context& ctx, const std::vector<ProtectedMediaImportRequest>& requests,
    const RecoveryProgressFunc& progress) {
  const base::SteadyTime started = clock->SteadyNow();
  ProtectedMediaBatchOutcome out;
  ProtectedMediaBatchResult& result = out.result;
  const std::vector<ProtectedMediaImportRequest> items = normaliseProtectedMediaBatch(requests);
  result.Requested = static_cast<std::int64_t>(items.size());
  // The limits apply to what is left after cleaning: 10001 copies of one valid request count as 1
  // and pass, while a single request without a path counts as 0 and is refused. Requested is
  // already set, so a refusal still tells the count.
  if (items.empty() || items.size() > kMaxProtectedMediaBatch) {
    out.err = base::Errorf("library: protected-media import batch must contain between 1 and %d unique items",
                           static_cast<std::int64_t>(kMaxProtectedMediaBatch));
    return out;
  }
  {
    // Held for the scope check only. The item functions take mu themselves, so it must be free
    // again before the loop starts.
    base::MutexLock held(mu);
    if (base::Status st = requireFullScopeLocked(); !st.ok()) {
      out.err = st.error();
      return out;
    }
  }

  // One clock for the batch: a record marked always goes out at once;
  // any other is dropped within 500 ms of the last one sent.
  std::optional<base::SteadyTime> lastSent;
  // Records sent with always restart the interval as well. With one sent at 0 ms, an ordinary
  // record at 300 ms is dropped and one at 600 ms goes out, after which the next ordinary one has
  // to wait until 1100 ms. A dropped record is not kept for later.
  auto send = [&](const RecoveryProgress& p, bool always) {
    const base::SteadyTime now = clock->SteadyNow();
    if (!always && lastSent && now - *lastSent < kProgressInterval) return;
    lastSent = now;
    if (progress) progress(p);
  };
  auto record = [&](std::string_view phase, std::string_view detail, std::int64_t index) {
    RecoveryProgress p;
    p.Operation = std::string(kOperation);
    p.Phase = std::string(phase);
    p.Detail = std::string(detail);
    p.ItemIndex = index;
    p.ItemTotal = result.Requested;
    return p;
  };
  // Hands an item's own records on unchanged, so their ItemIndex is whatever the item function
  // set, but under the same throttle as the batch's records.
  const RecoveryProgressFunc forward = [&](const RecoveryProgress& p) { send(p, false); };

  std::vector<diagnostics::Record> summaries;
  auto writeSummaries = [&] {
    if (!summaries.empty() && developerDiagnostics) developerDiagnostics->RecordBatch(summaries);
  };
  std::vector<AssetView> adopted;
  send(record("starting", "Preparing protected-media batch import", 0), true);

  for (std::size_t i = 0; i < items.size(); ++i) {
    const ProtectedMediaImportRequest& item = items[i];
    // Looked at between items, so the batch itself never abandons an item halfway; the item
    // function gets ctx as well and may stop sooner.
    if (ctx.Done()) {
      result.Cancelled = true;
      result.ElapsedMS = clock->MillisSince(started);
      // Here i is the number of items already run, failed ones included: a cancellation found
      // before the fourth item reports 3.
      send(record("cancelled", "Protected-media import cancelled safely", static_cast<std::int64_t>(i)), true);
      diagnostic("Recovery", "ProtectedMediaBatchCancelled",
                 {{"requested", result.Requested}, {"completed", result.Completed}, {"elapsedMs", result.ElapsedMS}});
      writeSummaries();
      out.err = ctx.Err();
      return out;
    }
    const base::SteadyTime itemStarted = clock->SteadyNow();
    RecoveryProgress importing =
        record("importing", "Authenticating and adding protected media", static_cast<std::int64_t>(i) + 1);
    importing.Location = item.CandidatePath;
    send(importing, false);

    const bool reconnect = item.Action == kActionReconnect;
    // Both choices are lvalues of the same type, so this binds to the stored function without
    // copying it.
    const protectedMediaItemFunc& run =
        reconnect ? recovery->reconnectMovedProtectedMedia : recovery->adoptDiscoveredProtectedMedia;
    base::Result<AssetView> view = run(ctx, item.AssetID, item.CandidatePath, forward, false);
    // Stays as the reason of a successful item and is replaced by the error's code on failure. It
    // is used only in the fast-mode summary below.
    std::string reason = "FAST_PROTECT_RECOGNISED";
    if (!view.ok()) {
      ++result.Failed;
      reason = safeErrorCode(view.error());
      result.Failures.push_back({item.AssetID, item.CandidatePath, reason});
    } else {
      // Completed is the sum of Reconnected and Adopted, and Completed plus Failed is the number
      // of items run so far.
      ++result.Completed;
      if (reconnect) {
        ++result.Reconnected;
      } else {
        ++result.Adopted;
        adopted.push_back(std::move(*view));
      }
    }
    // The mode was lower-cased during cleaning, so " FAST " matches too. The time in the summary
    // is the item's own, not the batch's.
    if (item.ProtectionMode == "fast") {
      summaries.push_back({"Recovery",
                           "FastProtectImportSummary",
                           {{"scanId", item.DiagnosticScanID},
                            {"candidateId", item.DiagnosticCandidateID},
                            {"action", item.Action},
                            {"result", view.ok() ? "SUCCESS" : "FAILURE"},
                            {"reason", reason},
                            {"elapsedMs", clock->MillisSince(itemStarted)},
                            {"behaviourChanged", false}}});
    }
  }

  // Thumbnails once for the whole batch.
  if (!adopted.empty()) enqueueAutomaticThumbnails(adopted);
  result.ElapsedMS = clock->MillisSince(started);
  // Written before the closing diagnostic, so the item summaries stand ahead of
  // ProtectedMediaBatchCompleted in the event list.
  writeSummaries();
  // The index is the count of successes, so it stays below ItemTotal when items failed.
  send(record("complete", "Protected-media batch import complete", result.Completed), true);
  diagnostic("Recovery", "ProtectedMediaBatchCompleted",
             {{"requested", result.Requested},
              {"completed", result.Completed},
              {"reconnected", result.Reconnected},
              {"adopted", result.Adopted},
              {"failed", result.Failed},
              {"elapsedMs", result.ElapsedMS},
              {"libraryRefreshes", 0},
              {"thumbnailQueueFlushes", adopted.empty() ? 0 : 1},
              {"frontendBridgeCalls", 1}});
  return out;
}

}  // namespace zelvane::library
