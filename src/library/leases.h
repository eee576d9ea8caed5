// Media leases, the diagnostic reader of protected reads, and the small
// media functions that import, restore and workspace code share.
//
// A lease is taken on one thread and often released on another (a stream
// read for minutes by the loopback server ends on its connection thread),
// so it is built from a mutex, a condition variable and counts; a standard
// shared mutex must be unlocked by the thread that locked it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "catalogue/assets.h"
#include "cryptofile/key.h"
#include "cryptofile/reader.h"
#include "cryptofile/support.h"
#include "diagnostics/value.h"
#include "jobs/job.h"
#include "storage/storage.h"

namespace zelvane::library {

// The closer handed to a lease's holder: releases the lease the first time
// it is closed (or destroyed without being closed, so a dropped holder never
// blocks a replacement for ever); later calls do nothing.
class leaseRelease final : public base::Closer {
public:
  explicit leaseRelease(std::function<void()> release) : release_(std::move(release)) {}
  ~leaseRelease() override { (void)Close(); }
  leaseRelease(const leaseRelease&) = delete;
  leaseRelease& operator=(const leaseRelease&) = delete;
  base::Status Close() override;

private:
  std::once_flag once_;
  std::function<void()> release_;
};

// One reader/replacement lease per asset. An asset's lease is made on its
// first use and kept for the life of the coordinator. The coordinator's
// mutex only guards the map; waiting happens on the asset's own lease.
//
// A replacement that is waiting holds back new shared leases, as a
// reader/writer lock does, so a steady stream of readers cannot starve a
// key conversion for ever.
class mediaLeaseCoordinator {
public:
  // Shared lease: waits only while a replacement is held or waiting.
  std::shared_ptr<base::Closer> acquireRead(std::string_view assetID);
  // The same without waiting: null while a replacement is held or waiting.
  // Callers that hold the main lock use this one, since a conversion holds
  // its replacement lease while it waits for the main lock.
  std::shared_ptr<base::Closer> tryAcquireRead(std::string_view assetID);
  // Exclusive lease: waits until every shared lease of the asset is gone.
  std::shared_ptr<base::Closer> acquireReplacement(std::string_view assetID);
  // The same, waiting at most `bound` on the steady clock (readers still
  // letting go after their playback stopped); null when the lease is still
  // busy then. Callers that hold the main lock use this one: a conversion
  // holding its replacement lease may be waiting for that lock.
  std::shared_ptr<base::Closer> tryAcquireReplacement(std::string_view assetID,
                                                      std::chrono::steady_clock::duration bound = kReplacementBound);

  static constexpr std::chrono::steady_clock::duration kReplacementBound = std::chrono::seconds(2);

private:
  struct assetLease {
    base::Mutex mu;
    base::CondVar cv;
    int readers GUARDED_BY(mu) = 0;
    int replacementsWaiting GUARDED_BY(mu) = 0;
    bool replacing GUARDED_BY(mu) = false;
  };
  std::shared_ptr<assetLease> lease(std::string_view assetID);
  static std::shared_ptr<base::Closer> readCloser(std::shared_ptr<assetLease> l);
  static std::shared_ptr<base::Closer> replacementCloser(std::shared_ptr<assetLease> l);

  base::Mutex mu;
  std::map<std::string, std::shared_ptr<assetLease>, std::less<>> leases GUARDED_BY(mu);
};

// Records one diagnostic event (the Service's `diagnostic`).
using diagnosticRecorder =
    std::function<void(const std::string& category, const std::string& name, const diagnostics::Fields& fields)>;

// Wraps a protected read and reports its ranges to the developer
// diagnostics: the first read always, then every 128th and every read that
// ends with an error (end of stream included). Never changes a read's
// outcome. Safe for concurrent reads, as its source is. A source that makes
// passes (a decrypting reader) makes them through it too, each read of a
// pass counted and reported as a positioned read at the pass's offset.
class diagnosticReaderAt final : public base::ReaderAt, public base::PassOpener {
public:
  struct options {
    const base::ReaderAt* source = nullptr;
    std::string assetID;
    // "secure", "unprotected", "fast_overlay", "remote_secure",
    // "remote_unprotected" or "remote_fast_overlay".
    std::string method;
    std::int64_t size = 0;
    // Set when source decrypts a Secure Mode container.
    const cryptofile::File* secure = nullptr;
    // Set when source overlays a concealed file.
    std::vector<catalogue::FastRegion> fastRegions;
    diagnosticRecorder record;
  };
  explicit diagnosticReaderAt(options o) : o_(std::move(o)) {}

  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override;
  // The source's pass with its reads reported; null when it makes none.
  std::unique_ptr<base::Reader> OpenPass(std::int64_t off, std::int64_t length) const override;

private:
  class pass;
  // Runs one read of length bytes at off and reports it.
  base::IOResult observe(std::int64_t length, std::int64_t off, const std::function<base::IOResult()>& read) const;

  options o_;
  mutable std::atomic<std::uint64_t> sequence_{0};
  mutable std::atomic<std::uint64_t> bytes_{0};
  mutable std::once_flag first_;
};

// True when the entry exists and is a regular file (not a folder, link,
// pipe, socket, device or anything else).
bool localFileExists(const storage::LocalFileStorage& store, std::string_view rel);

// Checks a just-written protected file against its import plan: its header
// must name the asset of the plan's final name and the plan's size and
// digest (else "cryptofile: authentication failed", before any chunk is
// read), and every chunk must authenticate.
base::Status verifyProtectedExpected(const base::Context& ctx, const storage::LocalFileStorage& store,
                                     std::string_view rel, const cryptofile::Key& key, const jobs::Plan& plan,
                                     const cryptofile::ProgressFunc& progress);

// The audio tags worth keeping in a catalogue record: none when every tag
// and the artwork are empty (a track total, disc total or artwork type alone
// is not a record); otherwise a copy with its own artwork buffer.
std::optional<catalogue::AudioMetadata> audioMetadataForCatalogue(const catalogue::AudioMetadata& tags);

}  // namespace zelvane::library
