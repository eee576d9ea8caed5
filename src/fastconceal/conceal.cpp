/*
 * Switches a file's planned regions between original and concealed bytes, in place. Conceal and
 * Restore share apply, which checks the plan, has verify confirm the opposite state, writes the
 * regions and then flushes once. RepairOriginal leaves out the comparison of region bytes and goes
 * by the fingerprint, which is blind to them, so it accepts a file stopped between two writes.
 * Errors travel in the returned IOCounts beside the bytes moved so far.
 */
#include "fastconceal/conceal.h"

#include <algorithm>

#include "fastconceal/errors.h"
#include "fastconceal/fingerprint.h"
#include "localisation/localisation.h"

namespace zelvane::fastconceal {
namespace {

std::function<void(std::size_t, bool)>& regionWrittenHook() {
  static std::function<void(std::size_t, bool)> hook;
  return hook;
}

// Writes each region's chosen bytes in plan order; the first failure stops.
base::Error writeRegions(readWriterAt f, const RecoveryPlan& plan, bool original, std::string_view key,
                         std::string_view format, IOCounts& counts) {
  for (std::size_t i = 0; i < plan.Regions.size(); ++i) {
    const Region& r = plan.Regions[i];
    const base::Bytes& bytes = original ? r.Original : r.Concealed;
    base::IOResult put = f.writer->WriteAt(bytes, r.Offset);
    // Counted before the error check, so a failed write's partial bytes show too: one byte of a
    // four-byte region adds 1.
    counts.BytesWritten += static_cast<std::int64_t>(std::min(put.n, bytes.size()));
    base::Error err = put.err;
    // A short count without an error becomes one, or a partly written region would pass as done.
    if (!err && put.n < bytes.size()) err = base::ErrShortWrite;
    if (err) return localisation::Errorf(key, format, {"write_err"}, {"%v"}, {err});
    if (regionWrittenHook()) regionWrittenHook()(i, original);
  }
  return base::Error();
}

}  // namespace

namespace testhooks {
void SetRegionWritten(std::function<void(std::size_t index, bool original)> hook) {
  regionWrittenHook() = std::move(hook);
}
}  // namespace testhooks

// Both checks are needed: the region bytes tell which state the file is in, the masked fingerprint
// whether the sampled rest still matches the plan.
IOCounts verify(const base::ReaderAt* r, const RecoveryPlan& plan, bool expectOriginal) {
  IOCounts counts;
  if (auto st = validatePlan(plan); !st.ok()) {
    counts.err = st.error();
    return counts;
  }
  if (r == nullptr) {
    counts.err = ErrInvalidRecoveryPlan;
    return counts;
  }
  base::Bytes buf;
  for (const Region& region : plan.Regions) {
    buf.assign(region.Original.size(), 0);
    base::IOResult got = r->ReadAt(buf, region.Offset);
    const std::size_t n = std::min(got.n, buf.size());
    counts.BytesRead += static_cast<std::int64_t>(n);
    // The end of the file is let through because a region may finish exactly there; a region cut
    // short fails the length test below and becomes ErrFileChanged.
    if (got.err && !base::Is(got.err, base::ErrEOF)) {
      counts.err = localisation::Wrapf("errors.internal_backend.fast_conceal_verify_region_w",
                                       "fast conceal: verify region: %w", got.err);
      return counts;
    }
    const base::Bytes& want = expectOriginal ? region.Original : region.Concealed;
    // std::equal gets no end for want, so the plan must give both forms of a region the same
    // length.
    if (n != buf.size() || !std::equal(buf.begin(), buf.end(), want.begin())) {
      counts.err = ErrFileChanged;
      return counts;
    }
  }
  FingerprintResult fp = Fingerprint(r, plan.Size, plan.Regions);
  counts.BytesRead += fp.BytesRead;
  if (fp.err) {
    counts.err = fp.err;
  } else if (fp.Fingerprint != plan.Fingerprint) {
    counts.err = ErrFileChanged;
  }
  return counts;
}

IOCounts apply(readWriterAt f, const RecoveryPlan& plan, bool restore) {
  IOCounts counts;
  if (auto st = validatePlan(plan); !st.ok()) {
    counts.err = st.error();
    return counts;
  }
  if (!f) {
    counts.err = ErrInvalidRecoveryPlan;
    return counts;
  }
  // The state to start from is the reverse of the one to be written. Taking the whole result keeps
  // its BytesRead in the final counts.
  counts = verify(f.reader, plan, /*expectOriginal=*/!restore);
  if (counts.err) return counts;
  counts.err = writeRegions(f, plan, restore, "errors.internal_backend.fast_conceal_write_region_w",
                            "fast conceal: write region: %w", counts);
  if (counts.err) return counts;
  if (auto st = f.syncer->Sync(); !st.ok()) {
    counts.err = localisation::Wrapf("errors.internal_backend.fast_conceal_flush_w", "fast conceal: flush: %w",
                                     st.error());
  }
  return counts;
}

IOCounts Conceal(readWriterAt f, const RecoveryPlan& plan) { return apply(f, plan, false); }
IOCounts Restore(readWriterAt f, const RecoveryPlan& plan) { return apply(f, plan, true); }
IOCounts VerifyConcealed(const base::ReaderAt* r, const RecoveryPlan& plan) { return verify(r, plan, false); }
IOCounts VerifyRestored(const base::ReaderAt* r, const RecoveryPlan& plan) { return verify(r, plan, true); }

IOCounts RepairOriginal(readWriterAt f, const RecoveryPlan& plan) {
  IOCounts counts;
  if (auto st = validatePlan(plan); !st.ok()) {
    counts.err = st.error();
    return counts;
  }
  if (!f) {
    counts.err = ErrInvalidRecoveryPlan;
    return counts;
  }
  // verify would refuse a mixed file in either direction, for example an AVI with ZLVN at 0 but
  // its own bytes at 8. With the regions masked, that file still gives the planned fingerprint.
  FingerprintResult fp = Fingerprint(f.reader, plan.Size, plan.Regions);
  counts.BytesRead = fp.BytesRead;
  if (fp.err) {
    counts.err = fp.err;
    return counts;
  }
  if (fp.Fingerprint != plan.Fingerprint) {
    counts.err = ErrFileChanged;
    return counts;
  }
  counts.err = writeRegions(f, plan, true, "errors.internal_backend.fast_conceal_repair_region_w",
                            "fast conceal: repair region: %w", counts);
  if (counts.err) return counts;
  if (auto st = f.syncer->Sync(); !st.ok()) {
    counts.err = localisation::Wrapf("errors.internal_backend.fast_conceal_repair_flush_w",
                                     "fast conceal: repair flush: %w", st.error());
  }
  return counts;
}

}  // namespace zelvane::fastconceal
