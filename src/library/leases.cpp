/*
 * Grants shared and exclusive leases per asset, reports reads of protected media to the
 * diagnostics, and checks files and tags for callers that store media. A lease is looked up under
 * the coordinator's mutex, then counted under its own mutex, and the caller gets a closer that
 * undoes the count. The diagnostic reader sends positioned reads and the reads of a pass through
 * one routine, so both share the same sequence number and byte total. The remaining functions keep
 * no state.
 */
#include "library/leases.h"

#include <algorithm>
#include <chrono>

#include "base/bytes.h"
#include "cryptofile/errors.h"
#include "library/import_job.h"
#include "library/root_paths.h"

namespace zelvane::library {

// Threads closing at the same moment wait until the one running the release has finished, so the
// lease is already given back when any of them returns.
base::Status leaseRelease::Close() {
  std::call_once(once_, [this] {
    if (release_) release_();
    // Dropping the function also drops the lease pointer it captured, even if the closer itself
    // lives on.
    release_ = nullptr;
  });
  return base::Ok();
}

// The coordinator's mutex is released on return, before a caller locks the lease's own mutex, so
// waiting on one asset never blocks lookups of another.
std::shared_ptr<mediaLeaseCoordinator::assetLease> mediaLeaseCoordinator::lease(std::string_view assetID) {
  base::MutexLock held(mu);
  auto it = leases.find(assetID);
  if (it == leases.end()) it = leases.emplace(std::string(assetID), std::make_shared<assetLease>()).first;
  return it->second;
}

std::shared_ptr<base::Closer> mediaLeaseCoordinator::readCloser(std::shared_ptr<assetLease> l) {
  return std::make_shared<leaseRelease>([l] {
    base::MutexLock held(l->mu);
    // Only the last reader wakes waiters: replacements wait for a count of zero, while held-back
    // readers wait on conditions that a departing reader does not change.
    if (--l->readers == 0) l->cv.NotifyAll();
  });
}

std::shared_ptr<base::Closer> mediaLeaseCoordinator::acquireRead(std::string_view assetID) {
  std::shared_ptr<assetLease> l = lease(assetID);
  {
    base::MutexLock held(l->mu);
    while (l->replacing || l->replacementsWaiting != 0) l->cv.Wait(l->mu);
    // Counted under the same lock as the check above, so no replacement can slip in between the
    // two.
    ++l->readers;
  }
  return readCloser(std::move(l));
}

std::shared_ptr<base::Closer> mediaLeaseCoordinator::tryAcquireRead(std::string_view assetID) {
  std::shared_ptr<assetLease> l = lease(assetID);
  {
    base::MutexLock held(l->mu);
    if (l->replacing || l->replacementsWaiting != 0) return nullptr;
    ++l->readers;
  }
  return readCloser(std::move(l));
}

std::shared_ptr<base::Closer> mediaLeaseCoordinator::acquireReplacement(std::string_view assetID) {
  std::shared_ptr<assetLease> l = lease(assetID);
  {
    base::MutexLock held(l->mu);
    // Announced before waiting, which is what holds back new readers. With two readers active, a
    // third now waits, and the count can only fall to zero.
    ++l->replacementsWaiting;
    while (l->replacing || l->readers != 0) l->cv.Wait(l->mu);
    --l->replacementsWaiting;
    // Set in the same locked step that withdraws the waiting count, so readers see either a
    // waiting or an active replacement, never a gap.
    l->replacing = true;
  }
  return replacementCloser(std::move(l));
}

std::shared_ptr<base::Closer> mediaLeaseCoordinator::tryAcquireReplacement(std::string_view assetID,
                                                                           std::chrono::steady_clock::duration bound) {
  std::shared_ptr<assetLease> l = lease(assetID);
  // One fixed deadline for the whole wait: wakeups that leave the lease busy do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  {
    base::MutexLock held(l->mu);
    ++l->replacementsWaiting;
    while (l->replacing || l->readers != 0) {
      if (!l->cv.WaitUntil(l->mu, deadline) && std::chrono::steady_clock::now() >= deadline) break;
    }
    --l->replacementsWaiting;
    // Tested again after the loop, since the lease may have come free just as time ran out; it is
    // then still taken.
    if (l->replacing || l->readers != 0) {
      // Readers held back while this one waited may go on now.
      l->cv.NotifyAll();
      return nullptr;
    }
    l->replacing = true;
  }
  return replacementCloser(std::move(l));
}

std::shared_ptr<base::Closer> mediaLeaseCoordinator::replacementCloser(std::shared_ptr<assetLease> l) {
  return std::make_shared<leaseRelease>([l] {
    base::MutexLock held(l->mu);
    l->replacing = false;
    // Wakes readers and replacements alike. If a replacement is waiting, readers find its count
    // nonzero and wait again.
    l->cv.NotifyAll();
  });
}

// Keeps a reference to the diagnostic reader that made it, so that reader must outlive the pass.
class diagnosticReaderAt::pass final : public base::Reader {
public:
  pass(const diagnosticReaderAt& owner, std::unique_ptr<base::Reader> inner, std::int64_t off)
      : owner_(owner), inner_(std::move(inner)), off_(off) {}
  base::IOResult Read(base::MutableByteView buf) override {
    base::IOResult r = owner_.observe(static_cast<std::int64_t>(buf.size()), off_, [&] { return inner_->Read(buf); });
    // Advances by the bytes returned, not requested, so the next offset stays right after a short
    // read.
    off_ += static_cast<std::int64_t>(r.n);
    return r;
  }

private:
  const diagnosticReaderAt& owner_;
  std::unique_ptr<base::Reader> inner_;
  std::int64_t off_;
};

base::IOResult diagnosticReaderAt::ReadAt(base::MutableByteView buf, std::int64_t off) const {
  return observe(static_cast<std::int64_t>(buf.size()), off, [&] { return o_.source->ReadAt(buf, off); });
}

std::unique_ptr<base::Reader> diagnosticReaderAt::OpenPass(std::int64_t off, std::int64_t length) const {
  const auto* opener = dynamic_cast<const base::PassOpener*>(o_.source);
  if (opener == nullptr) return nullptr;
  std::unique_ptr<base::Reader> inner = opener->OpenPass(off, length);
  if (!inner) return nullptr;
  return std::make_unique<pass>(*this, std::move(inner), off);
}

base::IOResult diagnosticReaderAt::observe(std::int64_t length, std::int64_t off,
                                           const std::function<base::IOResult()>& read) const {
  const auto started = std::chrono::steady_clock::now();
  // Counts from zero; reported numbers are one higher.
  const std::uint64_t n = sequence_.fetch_add(1);
  // Recorded before the read itself runs. Other threads' first reads wait here until the recorder
  // returns, so the recorder must not read through this object.
  std::call_once(first_, [&] {
    if (o_.record) {
      o_.record("Range", "FirstUnderlyingRead",
                {{"assetId", o_.assetID}, {"method", o_.method}, {"offset", off}, {"length", length},
                 {"totalSize", o_.size}});
    }
  });

  diagnostics::Fields fields{{"assetId", o_.assetID}, {"method", o_.method}, {"readSequence", n + 1},
                             {"offset", off},         {"requestedBytes", length}, {"totalSize", o_.size}};
  if (o_.secure && length > 0) {
    // A failed layout lookup only leaves these fields out; the read still goes ahead.
    if (auto layout = o_.secure->LayoutForRange(off, length); layout.ok()) {
      fields["firstChunk"] = layout->FirstChunk;
      fields["lastChunk"] = layout->LastChunk;
      fields["chunkCount"] = layout->ChunkCount;
      fields["firstEncryptedOffset"] = layout->FirstEncryptedOffset;
      fields["lastEncryptedEnd"] = layout->LastEncryptedEnd;
      fields["encryptedBytes"] = layout->EncryptedBytes;
      fields["plaintextBytes"] = layout->PlaintextBytes;
    }
  }
  if (!o_.fastRegions.empty() && length > 0) {
    std::int64_t intersected = 0, overlaid = 0;
    const std::int64_t end = off + length;
    for (const catalogue::FastRegion& r : o_.fastRegions) {
      const std::int64_t rEnd = r.Offset + static_cast<std::int64_t>(r.Original.size());
      // Overlap of two half-open ranges: a read of 50 bytes at 100 and a 20-byte region at 140
      // give 140 to 150, so 10 bytes. Ranges that merely touch do not count.
      const std::int64_t lo = std::max(off, r.Offset), hi = std::min(end, rEnd);
      if (lo < hi) {
        ++intersected;
        overlaid += hi - lo;
      }
    }
    fields["intersectedRegions"] = intersected;
    fields["overlaidBytes"] = overlaid;
  }

  base::IOResult r = read();
  // The atomic add yields the old total, so this read's bytes are added again to include them.
  const std::uint64_t total = r.n > 0 ? bytes_.fetch_add(r.n) + r.n : bytes_.load();

  if (!o_.record) return r;
  // Reports reads 1, 128, 256 and so on, plus any that ends with an error.
  const bool report = n == 0 || (n + 1) % 128 == 0 || static_cast<bool>(r.err);
  if (!report) return r;
  fields["returnedBytes"] = static_cast<std::uint64_t>(r.n);
  fields["durationMicros"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  fields["cancelled"] = false;
  // End of stream is reported but not labelled as an error.
  if (r.err && !base::Is(r.err, base::ErrEOF)) fields["errorCategory"] = "ProtectedReadError";
  fields["aggregateReadCount"] = n + 1;
  fields["aggregateReturnedBytes"] = total;
  o_.record("Range", "ProtectedReadCompleted", fields);
  return r;
}

// Any failure to look up the entry, not just its absence, gives false.
bool localFileExists(const storage::LocalFileStorage& store, std::string_view rel) {
  auto info = store.Lstat(rel);
  return info.ok() && info->IsRegular();
}

base::Status verifyProtectedExpected(const base::Context& ctx, const storage::LocalFileStorage& store,
                                     std::string_view rel, const cryptofile::Key& key, const jobs::Plan& plan,
                                     const cryptofile::ProgressFunc& progress) {
  auto handle = store.OpenRead(rel);
  if (!handle.ok()) return handle.error();
  auto size = handle->Size();
  if (!size.ok()) return size.error();
  auto file = cryptofile::Open(&*handle, *size, key);
  if (!file.ok()) return file.error();
  // The protected file reads through the handle; both close on every way
  // out (the handle by its destructor, after the file).
  struct closeOnExit {
    cryptofile::File& f;
    ~closeOnExit() { (void)f.Close(); }
  } closing{**file};

  auto header = (*file)->Header();
  if (!header.ok()) return header.error();
  auto assetID = assetIDFromFinal(plan.FinalRelative);
  if (!assetID.ok()) return assetID.error();
  const bool idOK = base::ConstantTimeEqual(header->AssetID, *assetID);
  const bool sizeOK = header->PlaintextSize == plan.SourceSize;
  const bool digestOK = base::ConstantTimeEqual(header->PlaintextSHA256, plan.PlaintextSHA256);
  // One error covers all three mismatches, so the caller cannot tell which one failed.
  if (!idOK || !sizeOK || !digestOK) return cryptofile::ErrAuthenticationFailed;
  return (*file)->VerifyWithProgress(ctx, progress);
}

std::optional<catalogue::AudioMetadata> audioMetadataForCatalogue(const catalogue::AudioMetadata& tags) {
  // Zero in a numeric tag counts as absent, so a year of 1999 alone is enough to keep the record.
  const bool empty = tags.Title.empty() && tags.Artist.empty() && tags.Album.empty() && tags.AlbumArtist.empty() &&
                     tags.Genre.empty() && tags.Year == 0 && tags.Track == 0 && tags.Disc == 0 &&
                     tags.Artwork.empty();
  if (empty) return std::nullopt;
  catalogue::AudioMetadata out = tags;
  out.Artwork = base::Bytes(tags.Artwork.begin(), tags.Artwork.end());
  return out;
}

}  // namespace zelvane::library
