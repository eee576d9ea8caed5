#include "cryptofile/writer.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "crypto/crypto.h"
#include "cryptofile/envelope.h"
#include "cryptofile/errors.h"
#include "cryptofile/layout.h"
#include "localisation/localisation.h"

namespace zelvane::cryptofile {
namespace {

using localisation::Wrapf;

// Wipes a byte string when the scope ends, whatever the way out.
struct WipeOnExit {
  base::Bytes& b;
  ~WipeOnExit() { base::Wipe(b); }
};

bool allZero(const std::array<std::uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

base::Result<EncryptResult> Encrypt(const base::Context& ctx, base::Reader* src, WriteSeeker dst,
                                    std::uint64_t size, const EncryptOptions& opts) {
  const std::uint32_t chunkSize = opts.ChunkSize == 0 ? kDefaultChunkSize : opts.ChunkSize;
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
  for (base::MutableByteView field :
       {base::MutableByteView(fileKey.span()), base::MutableByteView(env.FileID), base::MutableByteView(env.WrapNonce),
        base::MutableByteView(env.ChunkNoncePrefix), base::MutableByteView(env.Padding)}) {
    base::Status st = base::ReadRandom(opts.Random, field);
    if (!st.ok()) {
      return Wrapf("errors.internal_backend.generate_encryption_material_w", "generate encryption material: %w",
                   st.error());
    }
  }
  ZV_TRY(fillPrivateNonce(opts.Random, env.PrivateNonce, nullptr, env.ChunkNoncePrefix));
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
    const base::Bytes reservation(env.PrivateLength, 0);
    if (auto st = writeFull(out, reservation); !st.ok()) {
      return Wrapf("errors.internal_backend.reserve_private_header_w", "reserve private header: %w", st.error());
    }
  }

  // One buffer for every record: the length, the chunk sealed in place, the tag.
  const std::uint64_t largest = std::min<std::uint64_t>(chunkSize, size);
  base::Bytes record(chunkCount == 0 ? 0 : largest + kChunkOverhead);
  WipeOnExit wipeRecord{record};
  crypto::Sha256Hasher digest;
  for (std::uint64_t i = 0; i < chunkCount; ++i) {
    ZV_TRY(contextError(ctx));
    const std::uint32_t d =
        i + 1 < chunkCount ? chunkSize : static_cast<std::uint32_t>(size - (chunkCount - 1) * chunkSize);
    base::MutableByteView plain(record.data() + 4, d);
    base::IOResult got = base::ReadFull(*src, plain);
    if (got.err) {
      if (base::Is(got.err, base::ErrEOF) || base::Is(got.err, base::ErrUnexpectedEOF)) {
        return ErrPlaintextSizeMismatch;
      }
      return Wrapf("errors.internal_backend.read_plaintext_chunk_w", "read plaintext chunk: %w", got.err);
    }
    digest.Update(plain);
    const auto nonce = chunkNonce(env, i);
    const auto aad = chunkAAD(env, i, d, size);
    base::MutableByteView sealed(record.data() + 4, std::size_t{d} + crypto::kTagSize);
    ZV_TRY(gcm->SealInto(sealed, nonce, plain, aad));
    base::PutLE32(record.data(), d);
    if (auto st = writeFull(out, base::ByteView(record.data(), 4)); !st.ok()) {
      return Wrapf("errors.internal_backend.write_chunk_length_w", "write chunk length: %w", st.error());
    }
    if (auto st = writeFull(out, sealed); !st.ok()) {
      return Wrapf("errors.internal_backend.write_encrypted_chunk_w", "write encrypted chunk: %w", st.error());
    }
    report(std::min<std::uint64_t>(std::uint64_t{chunkSize} * (i + 1), size));
  }

  {
    std::uint8_t extra = 0;
    base::IOResult more = base::ReadFull(*src, base::MutableByteView(&extra, 1));
    if (more.n != 0 || !base::Is(more.err, base::ErrEOF)) return ErrPlaintextSizeMismatch;
  }

  header.PlaintextSHA256 = digest.Final();
  {
    auto withDigest = marshalPrivateHeader(header);
    if (!withDigest.ok()) return withDigest.error();
    base::Wipe(encoded);
    encoded = std::move(withDigest).value();
  }
  if (encoded.size() != encodedLength) return ErrInvalidPrivateHeader;
  base::Bytes sealedHeader(encodedLength + crypto::kTagSize);
  ZV_TRY(gcm->SealInto(sealedHeader, env.PrivateNonce, encoded, envBytes));
  if (sealedHeader.size() != env.PrivateLength) return ErrInvalidPrivateHeader;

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
