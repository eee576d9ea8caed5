// Opening a protected file and reading its plaintext at random offsets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "cryptofile/envelope.h"
#include "cryptofile/key.h"
#include "cryptofile/layout.h"
#include "cryptofile/private_header.h"
#include "cryptofile/support.h"

namespace zelvane::cryptofile {

// An opened protected file. Safe for use from many threads: reads run in
// parallel under a shared lock, Close waits for them. The underlying reader
// stays owned by the caller and must outlive the File's use.
class File final : public base::ReaderAt, public base::Closer {
public:
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  base::Result<PrivateHeader> Header() const;
  base::Result<std::uint64_t> Size() const;
  // The preamble length (offset of the first chunk record); 0 once closed.
  std::uint64_t AuthenticatedHeaderBytes() const;
  base::Result<RangeLayout> LayoutForRange(std::int64_t offset, std::int64_t length) const;
  // Decrypts every chunk the read touches, whole; keeps no cache.
  base::IOResult ReadAt(base::MutableByteView p, std::int64_t off) const override;
  base::Status Verify(const base::Context& ctx) const { return VerifyWithProgress(ctx, nullptr); }
  // Decrypts the whole plaintext and compares its SHA-256 with the header's.
  base::Status VerifyWithProgress(const base::Context& ctx, const ProgressFunc& progress) const;
  // Wipes the file key; later calls fail with ErrFileClosed. Always succeeds.
  base::Status Close() override;

private:
  friend base::Result<std::unique_ptr<File>> Open(const base::ReaderAt* r, std::int64_t size, const Key& key);

  // A cipher context with its record buffer; one per concurrent reader.
  struct Worker;
  File() = default;

  std::unique_ptr<Worker> acquireWorker(base::Error& err) const;
  void releaseWorker(std::unique_ptr<Worker> w) const;
  // Reads and authenticates chunk index into out (exactly its plaintext
  // length); out is wiped when it fails. Expects the read lock.
  base::Status openChunkLocked(Worker& w, std::uint64_t index, base::MutableByteView out) const;
  std::uint32_t chunkLengthLocked(std::uint64_t index) const;

  const base::ReaderAt* reader = nullptr;
  std::int64_t fileSize = 0;
  publicEnvelope envelope;
  EnvelopeBytes publicBytes{};
  PrivateHeader header;
  Key dek;
  std::int64_t chunkDataOffset = 0;
  mutable std::shared_mutex mu;
  bool closed = false;

  mutable std::mutex poolMu;
  mutable std::vector<std::unique_ptr<Worker>> pool;
};

// Checks the file against the vault key; only the preamble is read.
base::Result<std::unique_ptr<File>> Open(const base::ReaderAt* r, std::int64_t size, const Key& key);

struct KeyIDInspection {
  KeyID ID{};
  bool Found = false;
};

// The key id the envelope names, read without a key and not authenticated.
base::Result<KeyIDInspection> InspectKeyID(const base::ReaderAt* r, std::int64_t size);

}  // namespace zelvane::cryptofile
