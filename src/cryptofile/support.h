// Small helpers the writer, the reader and the re-wrap share: cipher set-up,
// the private-header nonce draw, full reads and writes, cancellation.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "crypto/crypto.h"

namespace zelvane::cryptofile {

// Bytes done and bytes in all; called on the caller's thread between pieces
// of work.
using ProgressFunc = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A destination that writes and seeks (a file, or a double in tests).
struct WriteSeeker {
  base::Writer* writer = nullptr;
  base::Seeker* seeker = nullptr;

  WriteSeeker() = default;
  template <typename T>
    requires(std::derived_from<T, base::Writer> && std::derived_from<T, base::Seeker>)
  WriteSeeker(T* t) : writer(t), seeker(t) {}
  explicit operator bool() const { return writer != nullptr && seeker != nullptr; }
};

// AES-256-GCM under key: ErrInvalidKey for a key that is not 32 bytes, and
// ErrInvalidKey wrapped with the cause when the cipher cannot be built.
base::Result<crypto::AesGcm> newGCM(base::ByteView key);

// Draws a private-header nonce that cannot collide with a chunk nonce (its
// first 4 bytes differ from the chunk nonce prefix) and, when avoid is given,
// differs from it.
base::Status fillPrivateNonce(base::Reader* random, std::array<std::uint8_t, 12>& nonce,
                              const std::array<std::uint8_t, 12>* avoid,
                              const std::array<std::uint8_t, 16>& chunkNoncePrefix);

// Fills buf from r at increasing offsets; end of file that arrives with the
// last bytes is success.
base::Status readFullAt(const base::ReaderAt& r, base::MutableByteView buf, std::int64_t off);
// Writes all of buf; a write that makes no progress without an error is a
// short write.
base::Status writeFull(base::Writer& w, base::ByteView buf);
// Idle chunk buffers kept for every reader and writer of the process. A
// range read that needs a chunk beyond a File's kept slots borrows one, and
// each encryption takes its chunks in flight from here, so a busy server or
// an import of many files reuses its buffers instead of allocating and
// freeing chunks (which, across many threads, grows the heap instead of
// reusing it, and hands out memory that is slow to touch the first time).
// Buffers are wiped before they go back or are freed.
base::BufferPool& chunkBuffers();
// ErrOperationCancelled (wrapped) once ctx is done, otherwise nothing.
base::Status contextError(const base::Context& ctx);

}  // namespace zelvane::cryptofile
