/*
 * Loops that turn partial reads and writes into complete ones, and wrappers that give cipher,
 * nonce and cancellation failures this module's own errors. Apart from the shared buffer pool
 * nothing here keeps state between calls, so the helpers need no particular order.
 */
#include "cryptofile/support.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "cryptofile/errors.h"
#include "localisation/localisation.h"

namespace zelvane::cryptofile {

base::Result<crypto::AesGcm> newGCM(base::ByteView key) {
  if (key.size() != crypto::kKeySize) return ErrInvalidKey;
  auto gcm = crypto::AesGcm::New(key);
  if (!gcm.ok()) return base::Errorf("%w: %v", ErrInvalidKey, gcm.error());
  return std::move(gcm).value();
}

base::Status fillPrivateNonce(base::Reader* random, std::array<std::uint8_t, 12>& nonce,
                              const std::array<std::uint8_t, 12>* avoid,
                              const std::array<std::uint8_t, 16>& chunkNoncePrefix) {
  // Bounded so that a random source stuck on a rejected value ends in an error instead of looping
  // forever. With uniform bytes a draw matches the prefix about once in 2^32.
  for (int attempt = 0; attempt < 128; ++attempt) {
    base::Status st = base::ReadRandom(random, nonce);
    if (!st.ok()) {
      return localisation::Wrapf("errors.internal_backend.generate_private-header_nonce_w",
                                 "generate private-header nonce: %w", st.error());
    }
    if (std::equal(nonce.begin(), nonce.begin() + 4, chunkNoncePrefix.begin())) continue;
    if (avoid != nullptr && nonce == *avoid) continue;
    return base::Ok();
  }
  return ErrPrivateNonceExhausted;
}

base::Status readFullAt(const base::ReaderAt& r, base::MutableByteView buf, std::int64_t off) {
  std::size_t done = 0;
  while (done < buf.size()) {
    base::IOResult part = r.ReadAt(buf.subspan(done), off + static_cast<std::int64_t>(done));
    // Counted before the error is examined: for a 128-byte buffer, 100 bytes and then 28 with end
    // of file succeed, while 27 with end of file return that error.
    done += std::min(part.n, buf.size() - done);
    if (part.err) {
      if (done == buf.size() && base::Is(part.err, base::ErrEOF)) return base::Ok();
      return part.err;
    }
    // No bytes and no error would otherwise repeat forever.
    if (part.n == 0) return base::ErrUnexpectedEOF;
  }
  return base::Ok();
}

base::Status writeFull(base::Writer& w, base::ByteView buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    base::IOResult part = w.Write(buf.subspan(done));
    if (part.err) return part.err;
    if (part.n == 0) return base::ErrShortWrite;
    done += std::min(part.n, buf.size() - done);
  }
  return base::Ok();
}

namespace {

// As many idle buffers as the HTTP layer runs handlers at once by default,
// and no more bytes than this.
constexpr std::size_t kPooledChunkBuffers = 64;
// 256 MiB over 64 buffers is 4 MiB each; with larger buffers the byte limit is reached first.
constexpr std::size_t kPooledChunkBytes = 256u << 20;

}  // namespace

base::BufferPool& chunkBuffers() {
  // Never deleted, so threads still running at process exit cannot meet a destroyed pool.
  static base::BufferPool* pool = new base::BufferPool(kPooledChunkBuffers, kPooledChunkBytes);
  return *pool;
}

base::Status contextError(const base::Context& ctx) {
  base::Error err = ctx.Err();
  if (!err) return base::Ok();
  return base::Errorf("%w: %v", ErrOperationCancelled, err);
}

}  // namespace zelvane::cryptofile
