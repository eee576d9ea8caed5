/*
 * Encrypts a stream of known length into a public envelope, a wrapped file key, a sealed private
 * header and one record per chunk. The calling thread reads chunks into a small ring of stages,
 * and tasks hash them in order, seal them side by side and write them one after another. The
 * private header holds the digest of the whole plaintext, so its place is first filled with zeros
 * and the sealed bytes go in after the last chunk. Tasks refer to the stages, the digest and the
 * destination, so all of them must have ended before Encrypt returns.
 */
#include "cryptofile/writer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/random.h"
#include "crypto/crypto.h"
#include "cryptofile/envelope.h"
#include "cryptofile/errors.h"
#include "cryptofile/layout.h"
#include "cryptofile/tasks.h"
#include "localisation/localisation.h"

namespace zelvane::cryptofile {
namespace {

using localisation::Wrapf;

// Wipes a byte string when the scope ends, whatever the way out.
struct WipeOnExit {
  // A reference, so it wipes what the string holds at the end of the scope, even when that was
  // assigned later. Declare it after the string, so that it is destroyed first.
  base::Bytes& b;
  ~WipeOnExit() { base::Wipe(b); }
};

// One chunk between its read and its write. The buffers come from the
// process's chunk pool and go back (wiped) when the encryption ends.
struct Stage {
  base::LargeBuffer plain;   // the chunk's plaintext at its start
  base::LargeBuffer record;  // length field, ciphertext, tag
  std::uint32_t length = 0;  // plaintext bytes of the chunk it holds
  // One cipher per stage, as several stages may be sealing at the same moment.
  std::optional<crypto::AesGcm> gcm;
  std::shared_ptr<Task> seal;
  base::Status sealStatus;
  std::uint64_t hashed = 0;  // ticket of its hash
  std::shared_ptr<Task> write;
  base::Status writeStatus;

  base::MutableByteView plainBytes() { return {plain.data(), length}; }
};

// Chunks in flight: about 16 MiB of them, two to four.
std::size_t stagesFor(std::uint32_t chunkSize) {
  // Chunks of 4 MiB give 4 stages and 8 MiB give 2; 64 MiB would give 0 and is raised to 2, and
  // tiny chunks are held at 4. The chunk size must not be 0.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>((16u << 20) / chunkSize, 2, 4));
}

bool allZero(const std::array<std::uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

base::Result<EncryptResult> Encrypt(const base::Context& ctx, base::Reader* src, WriteSeeker dst,
                                    std::uint64_t size, const EncryptOptions& opts) {
  const std::uint32_t chunkSize = opts.ChunkSize == 0 ? kDefaultChunkSize : opts.ChunkSize;
  // Bad arguments are refused before the first progress report and before the source or
  // destination is touched.
  if (src == nullptr || !dst || chunkSize > kMaxChunkSize) return ErrInvalidFormat;
  auto countResult = chunkCountFor(size, chunkSize);
  if (!countResult.ok()) return countResult.error();
  const std::uint64_t chunkCount = *countResult;

  auto report = [&](std::uint64_t done) {
    if (opts.Progress) opts.Progress(done, size);
  };
  report(0);

  PrivateHeader header = opts.Header;
  header.PlaintextSize = size;
  // Cleared for now: this first encoding checks the header and fixes its length, and the digest is
  // filled in once all chunks have been hashed.
  header.PlaintextSHA256 = {};
  if (allZero(header.AssetID)) {
    base::Status st = base::ReadRandom(opts.Random, header.AssetID);
    if (!st.ok()) return Wrapf("errors.internal_backend.generate_asset_id_w", "generate asset id: %w", st.error());
  }
  base::Bytes encoded;
  WipeOnExit wipeEncoded{encoded};
  {
    auto first = marshalPrivateHeader(header);
    if (!first.ok()) return first.error();
    encoded = std::move(first).value();
  }
  const std::size_t encodedLength = encoded.size();

  publicEnvelope env;
  Key fileKey;
  // The order of these draws decides which random bytes land in which field, so changing it
  // changes the output for a given deterministic source.
  for (base::MutableByteView field :
       {base::MutableByteView(fileKey.span()), base::MutableByteView(env.FileID), base::MutableByteView(env.WrapNonce),
        base::MutableByteView(env.ChunkNoncePrefix), base::MutableByteView(env.Padding)}) {
    base::Status st = base::ReadRandom(opts.Random, field);
    if (!st.ok()) {
      return Wrapf("errors.internal_backend.generate_encryption_material_w", "generate encryption material: %w",
                   st.error());
    }
  }
  // The private header and the chunks are sealed under the same file key, and GCM must not see a
  // nonce twice under one key, so this nonce is chosen with the chunk prefix at hand.
  ZV_TRY(fillPrivateNonce(opts.Random, env.PrivateNonce, nullptr, env.ChunkNoncePrefix));
  // Overwrites the start of the padding drawn above, so it has to come after the draws; what
  // follows the key ID stays random.
  std::memcpy(env.Padding.data(), kKeyIDMarker.data(), kKeyIDMarker.size());
  const KeyID keyID = DeriveKeyID(opts.Key);
  std::copy(keyID.begin(), keyID.end(), env.Padding.begin() + kKeyIDMarker.size());

  env.FormatVersion = kFormatVersion;
  env.HeaderSize = kEnvelopeSize;
  env.Flags = 0;
  env.ChunkSize = chunkSize;
  env.WrappedDEKLength = kWrappedDEKLength;
  env.PrivateLength = static_cast<std::uint32_t>(encodedLength + crypto::kTagSize);
  env.Reserved = 0;
  env.ChunkCount = chunkCount;
  // These bytes are authenticated by both the wrapped key and the private header, so env must not
  // change from here on.
  const EnvelopeBytes envBytes = env.marshal();

  base::Bytes wrapped;
  {
    auto vault = newGCM(opts.Key.view());
    if (!vault.ok()) return vault.error();
    auto sealed = vault->Seal(env.WrapNonce, fileKey.view(), envBytes);
    if (!sealed.ok()) return sealed.error();
    wrapped = std::move(sealed).value();
  }
  if (wrapped.size() != kWrappedDEKLength) return ErrInvalidFormat;

  auto gcm = newGCM(fileKey.view());
  if (!gcm.ok()) return gcm.error();

  base::Writer& out = *dst.writer;
  if (auto pos = dst.seeker->Seek(0, base::Whence::Start); !pos.ok()) {
    return Wrapf("errors.internal_backend.seek_destination_w", "seek destination: %w", pos.error());
  }
  if (auto st = writeFull(out, envBytes); !st.ok()) {
    return Wrapf("errors.internal_backend.write_public_envelope_w", "write public envelope: %w", st.error());
  }
  if (auto st = writeFull(out, wrapped); !st.ok()) {
    return Wrapf("errors.internal_backend.write_wrapped_file_key_w", "write wrapped file key: %w", st.error());
  }
  {
    // Until the sealed header replaces them, these zeros fail authentication, which keeps an
    // unfinished file from opening.
    const base::Bytes reservation(env.PrivateLength, 0);
    if (auto st = writeFull(out, reservation); !st.ok()) {
      return Wrapf("errors.internal_backend.reserve_private_header_w", "reserve private header: %w", st.error());
    }
  }

  // Chunks in flight: read here, hashed in order and sealed on other cores
  // while the next ones are read, and written in order on another core
  // while this thread reads the chunk after. Whatever a chunk's read, seal
  // or write did, it is reported when the writer gets to that chunk, so
  // progress, cancellation and errors come as one chunk at a time, and a
  // chunk is written only once the one before it has been and its progress
  // was reported.
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(chunkCount, stagesFor(chunkSize)));
  // No buffer is larger than the whole plaintext: 10 bytes in 4 MiB chunks take 10. With no chunks
  // the window is 0 and no stage is set up.
  const std::size_t bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, size));
  std::vector<Stage> stages(window);
  crypto::Sha256Hasher digest;
  Sequence hashing;
  // Declared after the stages, the hasher and the sequence, so it runs before they are destroyed
  // on each way out. Buffers go back to the pool only once no task or hash can still use them.
  struct Drain {
    std::vector<Stage>& stages;
    Sequence& hashing;
    ~Drain() {
      for (Stage& st : stages) {
        if (st.seal) st.seal->CancelOrWait();
        if (st.write) st.write->CancelOrWait();
      }
      hashing.WaitAll();
      for (Stage& st : stages) {
        chunkBuffers().Give(std::move(st.plain));
        chunkBuffers().Give(std::move(st.record));
      }
    }
  } drain{stages, hashing};
  for (Stage& st : stages) {
    auto g = newGCM(fileKey.view());
    if (!g.ok()) return g.error();
    st.gcm.emplace(std::move(g).value());
    st.plain = chunkBuffers().Take(bufferSize);
    st.record = chunkBuffers().Take(bufferSize + kChunkOverhead);
  }

  auto lengthOf = [&](std::uint64_t i) {
    // For 40 bytes in chunks of 16 the last one is 40 - 32 = 8 long; for 48 it is a full 16.
    return i + 1 < chunkCount ? chunkSize : static_cast<std::uint32_t>(size - (chunkCount - 1) * chunkSize);
  };
  std::uint64_t read = 0;
  base::Error readErr;
  auto readNext = [&]() {
    Stage& st = stages[static_cast<std::size_t>(read % window)];
    // The stage's previous chunk is hashed and written.
    hashing.WaitFor(st.hashed);
    if (st.write) st.write->RunOrWait();
    st.write.reset();
    st.length = lengthOf(read);
    base::IOResult got = base::ReadFull(*src, st.plainBytes());
    if (got.err) {
      // Both kinds of end mean the source is shorter than size. The error is kept rather than
      // returned, and read stays at this chunk, so the chunks before it are still written and
      // reported.
      if (base::Is(got.err, base::ErrEOF) || base::Is(got.err, base::ErrUnexpectedEOF)) {
        readErr = ErrPlaintextSizeMismatch;
      } else {
        readErr = Wrapf("errors.internal_backend.read_plaintext_chunk_w", "read plaintext chunk: %w", got.err);
      }
      return;
    }
    // Hashing and sealing may run together, as both only read the plaintext.
    st.hashed = hashing.Post([&digest, &st] { digest.Update(st.plainBytes()); });
    // The nonce and the authenticated data are worked out here and captured by value, because read
    // moves on before the task may run.
    st.seal = std::make_shared<Task>([&st, nonce = chunkNonce(env, read), aad = chunkAAD(env, read, st.length, size)] {
      // Leaves 4 bytes in front for the length field, which the write task fills in.
      const base::MutableByteView sealed(st.record.data() + 4, std::size_t{st.length} + crypto::kTagSize);
      st.sealStatus = st.gcm->SealInto(sealed, nonce, st.plainBytes(), aad);
    });
    Submit(st.seal);
    ++read;
  };
  // Tasks share out without a lock. That holds because the loop below submits a write only after
  // waiting for the one before.
  auto writeTask = [&out](Stage& st) {
    return std::make_shared<Task>([&out, &st] {
      base::PutLE32(st.record.data(), st.length);
      if (auto w = writeFull(out, base::ByteView(st.record.data(), 4)); !w.ok()) {
        st.writeStatus = Wrapf("errors.internal_backend.write_chunk_length_w", "write chunk length: %w", w.error());
        return;
      }
      if (auto w = writeFull(out, base::ByteView(st.record.data() + 4, std::size_t{st.length} + crypto::kTagSize));
          !w.ok()) {
        st.writeStatus =
            Wrapf("errors.internal_backend.write_encrypted_chunk_w", "write encrypted chunk: %w", w.error());
      }
    });
  };
  // Waits for the write of chunk i and reports it.
  auto written = [&](std::uint64_t i) -> base::Status {
    Stage& st = stages[static_cast<std::size_t>(i % window)];
    st.write->RunOrWait();
    ZV_TRY(st.writeStatus);
    report(std::min<std::uint64_t>(std::uint64_t{chunkSize} * (i + 1), size));
    return base::Ok();
  };

  while (!readErr && read < chunkCount && read + 1 < std::max<std::size_t>(window, 2)) readNext();
  // Up to window - 1 chunks have been read by now, or the single one when the window is 1. With a
  // window of 4, chunks 0 to 2 are in; chunk 3 is read once the write of chunk 0 has been handed
  // over.
  for (std::uint64_t i = 0; i < chunkCount; ++i) {
    // Comes before the cancellation check, so a progress callback that cancels stops the next
    // chunk from being written.
    if (i > 0) ZV_TRY(written(i - 1));
    ZV_TRY(contextError(ctx));
    // Reading stays ahead of this loop unless it failed, so equality means that this chunk's read
    // went wrong.
    if (i == read) return readErr;
    Stage& st = stages[static_cast<std::size_t>(i % window)];
    st.seal->RunOrWait();
    st.seal.reset();
    ZV_TRY(st.sealStatus);
    st.write = writeTask(st);
    Submit(st.write);
    // The stage of chunk i - 1 is free now: its chunk was written above.
    while (!readErr && read < chunkCount && read < i + window) readNext();
  }
  if (chunkCount > 0) ZV_TRY(written(chunkCount - 1));

  {
    // Asks for one byte beyond the stated size, for an empty plaintext too. Anything but a clean
    // end fails here, before the private header is written.
    std::uint8_t extra = 0;
    base::IOResult more = base::ReadFull(*src, base::MutableByteView(&extra, 1));
    if (more.n != 0 || !base::Is(more.err, base::ErrEOF)) return ErrPlaintextSizeMismatch;
  }

  // Hashing may lag behind the writes, so the digest is final only after this wait.
  hashing.WaitAll();
  header.PlaintextSHA256 = digest.Final();
  {
    auto withDigest = marshalPrivateHeader(header);
    if (!withDigest.ok()) return withDigest.error();
    // Wiped by hand, since the assignment below replaces this buffer before wipeEncoded could
    // reach it.
    base::Wipe(encoded);
    encoded = std::move(withDigest).value();
  }
  // A different length would not fit the reserved space: longer would run into the first chunk
  // record, shorter would leave zeros behind.
  if (encoded.size() != encodedLength) return ErrInvalidPrivateHeader;
  base::Bytes sealedHeader(encodedLength + crypto::kTagSize);
  ZV_TRY(gcm->SealInto(sealedHeader, env.PrivateNonce, encoded, envBytes));
  if (sealedHeader.size() != env.PrivateLength) return ErrInvalidPrivateHeader;

  // The end is noted before going back to the header, so that the destination can be left after
  // the last record.
  auto end = dst.seeker->Seek(0, base::Whence::Current);
  if (!end.ok()) {
    return Wrapf("errors.internal_backend.record_destination_end_w", "record destination end: %w", end.error());
  }
  if (auto pos = dst.seeker->Seek(kEnvelopeSize + kWrappedDEKLength, base::Whence::Start); !pos.ok()) {
    return Wrapf("errors.internal_backend.seek_private_header_w", "seek private header: %w", pos.error());
  }
  if (auto st = writeFull(out, sealedHeader); !st.ok()) {
    return Wrapf("errors.internal_backend.write_private_header_w", "write private header: %w", st.error());
  }
  if (auto pos = dst.seeker->Seek(*end, base::Whence::Start); !pos.ok()) {
    return Wrapf("errors.internal_backend.restore_destination_position_w", "restore destination position: %w",
                 pos.error());
  }
  ZV_TRY(contextError(ctx));
  // An empty plaintext has no chunk to report, so its completion is reported here as a second (0,
  // 0).
  if (size == 0) report(0);

  EncryptResult result;
  result.FileID = env.FileID;
  result.AssetID = header.AssetID;
  result.PlaintextSize = size;
  result.PlaintextSHA256 = header.PlaintextSHA256;
  result.ChunkCount = chunkCount;
  return result;
}

}  // namespace zelvane::cryptofile
