#include "cryptofile/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/crypto.h"
#include "cryptofile/errors.h"

namespace zelvane::cryptofile {
namespace {

// Piece size of the verification: its progress granularity.
constexpr std::uint64_t kVerifyPiece = 1u << 20;
// Record buffers up to the default chunk size stay with a pooled worker;
// larger ones are given back so idle Files hold little memory.
constexpr std::size_t kKeepBuffer = kDefaultChunkSize + kChunkOverhead;
constexpr std::size_t kMaxPooledWorkers = 8;

}  // namespace

struct File::Worker {
  explicit Worker(crypto::AesGcm g) : gcm(std::move(g)) {}
  crypto::AesGcm gcm;
  base::Bytes record;
  base::Bytes plain;
};

File::~File() { (void)Close(); }

std::unique_ptr<File::Worker> File::acquireWorker(base::Error& err) const {
  {
    std::lock_guard lock(poolMu);
    if (!pool.empty()) {
      auto w = std::move(pool.back());
      pool.pop_back();
      return w;
    }
  }
  auto gcm = newGCM(dek.view());
  if (!gcm.ok()) {
    err = gcm.error();
    return nullptr;
  }
  return std::make_unique<Worker>(std::move(gcm).value());
}

void File::releaseWorker(std::unique_ptr<Worker> w) const {
  if (w->record.capacity() > kKeepBuffer) base::Bytes().swap(w->record);
  if (w->plain.capacity() > kKeepBuffer) base::Bytes().swap(w->plain);
  std::lock_guard lock(poolMu);
  if (pool.size() < kMaxPooledWorkers) pool.push_back(std::move(w));
}

std::uint32_t File::chunkLengthLocked(std::uint64_t index) const {
  if (index + 1 < envelope.ChunkCount) return envelope.ChunkSize;
  return static_cast<std::uint32_t>(header.PlaintextSize - index * envelope.ChunkSize);
}

base::Status File::openChunkLocked(Worker& w, std::uint64_t index, base::MutableByteView out) const {
  if (index >= envelope.ChunkCount) return ErrInvalidFormat;
  const std::uint64_t before = index * envelope.ChunkSize;
  if (before >= header.PlaintextSize) return ErrInvalidFormat;
  const std::uint64_t length = std::min<std::uint64_t>(envelope.ChunkSize, header.PlaintextSize - before);
  if (index + 1 == envelope.ChunkCount && header.PlaintextSize - before > envelope.ChunkSize) return ErrInvalidFormat;
  if (out.size() != length) return ErrInvalidFormat;
  auto at = chunkRecordOffset(chunkDataOffset, envelope.ChunkSize, index);
  if (!at.ok()) return at.error();

  w.record.resize(length + kChunkOverhead);
  if (!readFullAt(*reader, w.record, *at).ok()) return ErrInvalidFormat;
  if (base::GetLE32(w.record.data()) != length) return ErrInvalidFormat;
  const auto nonce = chunkNonce(envelope, index);
  const auto aad = chunkAAD(envelope, index, static_cast<std::uint32_t>(length), header.PlaintextSize);
  base::Status st = w.gcm.OpenInto(out, nonce, base::ByteView(w.record.data() + 4, length + crypto::kTagSize), aad);
  if (!st.ok()) {
    base::Wipe(out);
    return ErrAuthenticationFailed;
  }
  return base::Ok();
}

base::Result<std::unique_ptr<File>> Open(const base::ReaderAt* r, std::int64_t size, const Key& key) {
  if (r == nullptr || size < kMinFileSize) return ErrInvalidFormat;
  EnvelopeBytes envBytes{};
  if (!readFullAt(*r, envBytes, 0).ok()) return ErrInvalidFormat;
  auto env = parsePublicEnvelope(envBytes);
  if (!env.ok()) return env.error();
  const std::int64_t preamble = env->preambleLength();
  if (size < preamble) return ErrInvalidFormat;

  std::unique_ptr<File> f(new File());
  {
    std::array<std::uint8_t, kWrappedDEKLength> wrapped{};
    if (!readFullAt(*r, wrapped, kEnvelopeSize).ok()) return ErrInvalidFormat;
    auto vault = newGCM(key.view());
    if (!vault.ok()) return vault.error();
    base::Status st = vault->OpenInto(f->dek.span(), env->WrapNonce, wrapped, envBytes);
    if (!st.ok()) {
      f->dek.Clear();
      return ErrAuthenticationFailed;
    }
  }
  // From here on the File's destructor wipes the file key on every way out.
  base::Bytes sealed(env->PrivateLength);
  if (!readFullAt(*r, sealed, static_cast<std::int64_t>(kEnvelopeSize + env->WrappedDEKLength)).ok()) {
    return ErrInvalidFormat;
  }
  base::Result<PrivateHeader> header = ErrInvalidPrivateHeader;
  {
    auto gcm = newGCM(f->dek.view());
    if (!gcm.ok()) return gcm.error();
    base::Bytes plain(sealed.size() - crypto::kTagSize);
    if (!gcm->OpenInto(plain, env->PrivateNonce, sealed, envBytes).ok()) return ErrAuthenticationFailed;
    header = parsePrivateHeader(plain);
    base::Wipe(plain);
  }
  if (!header.ok()) return header.error();
  auto count = chunkCountFor(header->PlaintextSize, env->ChunkSize);
  if (!count.ok() || *count != env->ChunkCount) return ErrInvalidFormat;
  auto expected = expectedPhysicalSize(preamble, header->PlaintextSize, env->ChunkSize, env->ChunkCount);
  if (!expected.ok() || *expected != size) return ErrInvalidFormat;

  f->reader = r;
  f->fileSize = size;
  f->envelope = *env;
  f->publicBytes = envBytes;
  f->header = std::move(header).value();
  f->chunkDataOffset = preamble;
  return f;
}

base::Result<KeyIDInspection> InspectKeyID(const base::ReaderAt* r, std::int64_t size) {
  if (r == nullptr || size < kMinFileSize) return ErrInvalidFormat;
  EnvelopeBytes envBytes{};
  if (!readFullAt(*r, envBytes, 0).ok()) return ErrInvalidFormat;
  auto env = parsePublicEnvelope(envBytes);
  if (!env.ok()) return env.error();
  KeyIDInspection out;
  if (std::memcmp(env->Padding.data(), kKeyIDMarker.data(), kKeyIDMarker.size()) == 0) {
    std::copy_n(env->Padding.begin() + kKeyIDMarker.size(), kKeyIDSize, out.ID.begin());
    out.Found = true;
  }
  return out;
}

base::Result<PrivateHeader> File::Header() const {
  std::shared_lock lock(mu);
  if (closed) return ErrFileClosed;
  return header;
}

base::Result<std::uint64_t> File::Size() const {
  std::shared_lock lock(mu);
  if (closed) return ErrFileClosed;
  return header.PlaintextSize;
}

std::uint64_t File::AuthenticatedHeaderBytes() const {
  std::shared_lock lock(mu);
  if (closed) return 0;
  return static_cast<std::uint64_t>(chunkDataOffset);
}

base::Result<RangeLayout> File::LayoutForRange(std::int64_t offset, std::int64_t length) const {
  std::shared_lock lock(mu);
  if (closed) return ErrFileClosed;
  const std::uint64_t size = header.PlaintextSize;
  if (offset < 0 || length <= 0 || static_cast<std::uint64_t>(offset) >= size ||
      static_cast<std::uint64_t>(length) > size - static_cast<std::uint64_t>(offset)) {
    return ErrInvalidFormat;
  }
  const std::uint64_t off = static_cast<std::uint64_t>(offset);
  RangeLayout l;
  l.FirstChunk = off / envelope.ChunkSize;
  l.LastChunk = (off + static_cast<std::uint64_t>(length) - 1) / envelope.ChunkSize;
  l.ChunkCount = l.LastChunk - l.FirstChunk + 1;
  auto first = chunkRecordOffset(chunkDataOffset, envelope.ChunkSize, l.FirstChunk);
  auto last = chunkRecordOffset(chunkDataOffset, envelope.ChunkSize, l.LastChunk);
  if (!first.ok() || !last.ok()) return ErrInvalidFormat;
  if (l.LastChunk >= envelope.ChunkCount) return ErrInvalidFormat;
  const std::uint64_t lastLength = chunkLengthLocked(l.LastChunk);
  std::uint64_t end = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(*last), lastLength + kChunkOverhead - 1, &end) ||
      end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ErrInvalidFormat;
  }
  l.FirstEncryptedOffset = *first;
  l.LastEncryptedEnd = static_cast<std::int64_t>(end);
  l.EncryptedBytes = end + 1 - static_cast<std::uint64_t>(*first);
  l.PlaintextBytes = static_cast<std::uint64_t>(length);
  return l;
}

base::IOResult File::ReadAt(base::MutableByteView p, std::int64_t off) const {
  std::shared_lock lock(mu);
  if (closed) return {0, ErrFileClosed};
  if (off < 0) return {0, ErrInvalidRange};
  if (p.empty()) return {0, base::Error()};
  const std::uint64_t size = header.PlaintextSize;
  const std::uint64_t start = static_cast<std::uint64_t>(off);
  if (start >= size) return {0, base::ErrEOF};
  const std::uint64_t want = std::min<std::uint64_t>(p.size(), size - start);
  const std::uint64_t end = start + want;
  const std::uint64_t cs = envelope.ChunkSize;

  base::Error err;
  std::unique_ptr<Worker> w = acquireWorker(err);
  if (!w) return {0, err};
  std::size_t copied = 0;
  for (std::uint64_t i = start / cs; i <= (end - 1) / cs; ++i) {
    const std::uint64_t chunkStart = i * cs;
    const std::uint64_t chunkEnd = std::min(chunkStart + cs, size);
    const std::uint64_t from = std::max(start, chunkStart);
    const std::uint64_t to = std::min(end, chunkEnd);
    base::MutableByteView dst = p.subspan(copied, to - from);
    base::Status st;
    if (from == chunkStart && to == chunkEnd) {
      // The whole chunk is wanted: authenticate it straight into the caller's
      // buffer (wiped there when it fails).
      st = openChunkLocked(*w, i, dst);
    } else {
      w->plain.resize(chunkEnd - chunkStart);
      st = openChunkLocked(*w, i, w->plain);
      if (st.ok()) std::memcpy(dst.data(), w->plain.data() + (from - chunkStart), dst.size());
      base::Wipe(w->plain);
    }
    if (!st.ok()) {
      releaseWorker(std::move(w));
      return {copied, st.error()};
    }
    copied += dst.size();
  }
  releaseWorker(std::move(w));
  return {copied, want < p.size() ? base::ErrEOF : base::Error()};
}

base::Status File::VerifyWithProgress(const base::Context& ctx, const ProgressFunc& progress) const {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> want{};
  std::uint64_t cs = 0;
  {
    std::shared_lock lock(mu);
    if (closed) return ErrFileClosed;
    size = header.PlaintextSize;
    want = header.PlaintextSHA256;
    cs = envelope.ChunkSize;
  }
  if (progress) progress(0, size);

  // Each chunk is decrypted once into this buffer and hashed in the pieces
  // that progress is reported for.
  base::Bytes chunk(static_cast<std::size_t>(std::min(cs, size)));
  struct WipeOnExit {
    base::Bytes& b;
    ~WipeOnExit() { base::Wipe(b); }
  } wipeChunk{chunk};
  bool haveChunk = false;
  std::uint64_t chunkIndex = 0;
  crypto::Sha256Hasher digest;
  std::uint64_t done = 0;
  while (done < size) {
    ZV_TRY(contextError(ctx));
    const std::uint64_t pieceEnd = done + std::min(kVerifyPiece, size - done);
    std::shared_lock lock(mu);
    if (closed) return ErrFileClosed;
    std::uint64_t at = done;
    while (at < pieceEnd) {
      const std::uint64_t index = at / cs;
      const std::uint64_t chunkStart = index * cs;
      const std::uint64_t chunkEnd = std::min(chunkStart + cs, size);
      if (!haveChunk || chunkIndex != index) {
        base::Wipe(chunk);
        haveChunk = false;
        base::Error err;
        std::unique_ptr<Worker> w = acquireWorker(err);
        if (!w) return err;
        base::Status st = openChunkLocked(*w, index, base::MutableByteView(chunk.data(), chunkEnd - chunkStart));
        releaseWorker(std::move(w));
        if (!st.ok()) return st;
        haveChunk = true;
        chunkIndex = index;
      }
      const std::uint64_t to = std::min(pieceEnd, chunkEnd);
      digest.Update(base::ByteView(chunk.data() + (at - chunkStart), to - at));
      at = to;
    }
    lock.unlock();
    done = pieceEnd;
    if (progress) progress(done, size);
  }
  const crypto::Digest got = digest.Final();
  if (!crypto::ConstantTimeEqual(got, want)) return ErrAuthenticationFailed;
  return base::Ok();
}

base::Status File::Close() {
  std::unique_lock lock(mu);
  if (closed) return base::Ok();
  closed = true;
  dek.Clear();
  publicBytes.fill(0);
  reader = nullptr;
  std::lock_guard poolLock(poolMu);
  pool.clear();
  return base::Ok();
}

}  // namespace zelvane::cryptofile
