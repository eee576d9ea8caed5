/*
 * Converts the public envelope between its struct and 128 little-endian bytes at fixed offsets.
 * marshal writes whatever the struct holds, unchecked; the limits are enforced in
 * parsePublicEnvelope, on the way in. Both functions spell out the same offsets, so a layout
 * change must be made in both together.
 */
#include "cryptofile/envelope.h"

#include <algorithm>
#include <cstring>

#include "cryptofile/errors.h"

namespace zelvane::cryptofile {

using base::GetLE16;
using base::GetLE32;
using base::GetLE64;
using base::PutLE16;
using base::PutLE32;
using base::PutLE64;

EnvelopeBytes publicEnvelope::marshal() const {
  EnvelopeBytes out{};
  std::uint8_t* p = out.data();
  std::memcpy(p, kEnvelopeMagic.data(), 8);
  PutLE16(p + 8, FormatVersion);
  PutLE16(p + 10, HeaderSize);
  PutLE32(p + 12, Flags);
  PutLE32(p + 16, ChunkSize);
  PutLE32(p + 20, WrappedDEKLength);
  PutLE32(p + 24, PrivateLength);
  PutLE32(p + 28, Reserved);
  std::copy(FileID.begin(), FileID.end(), p + 32);
  std::copy(WrapNonce.begin(), WrapNonce.end(), p + 48);
  std::copy(PrivateNonce.begin(), PrivateNonce.end(), p + 60);
  PutLE64(p + 72, ChunkCount);
  std::copy(ChunkNoncePrefix.begin(), ChunkNoncePrefix.end(), p + 80);
  std::copy(Padding.begin(), Padding.end(), p + 96);
  return out;
}

std::int64_t publicEnvelope::preambleLength() const {
  // The cast comes first so that the sum is taken in 64 bits; lengths of 48 and 132 give 128 + 48
  // + 132 = 308.
  return static_cast<std::int64_t>(kEnvelopeSize) + WrappedDEKLength + PrivateLength;
}

base::Result<publicEnvelope> parsePublicEnvelope(base::ByteView data) {
  // The size is tested before memcmp, which would otherwise read past short data.
  if (data.size() != kEnvelopeSize || std::memcmp(data.data(), kEnvelopeMagic.data(), 8) != 0) {
    return ErrInvalidFormat;
  }
  const std::uint8_t* p = data.data();
  publicEnvelope e;
  e.FormatVersion = GetLE16(p + 8);
  // Checked ahead of the other fields, so an envelope of another version is reported as such and
  // not as malformed.
  if (e.FormatVersion != kFormatVersion) return ErrUnsupportedFormatVersion;
  e.HeaderSize = GetLE16(p + 10);
  e.Flags = GetLE32(p + 12);
  e.ChunkSize = GetLE32(p + 16);
  e.WrappedDEKLength = GetLE32(p + 20);
  e.PrivateLength = GetLE32(p + 24);
  e.Reserved = GetLE32(p + 28);
  if (e.HeaderSize != kEnvelopeSize || e.Flags != 0 || e.Reserved != 0 || e.ChunkSize < 1 ||
      e.ChunkSize > kMaxChunkSize || e.WrappedDEKLength != kWrappedDEKLength ||
      e.PrivateLength < kMinPrivateLength || e.PrivateLength > kMaxPrivateLength) {
    return ErrInvalidFormat;
  }
  std::copy_n(p + 32, 16, e.FileID.begin());
  std::copy_n(p + 48, 12, e.WrapNonce.begin());
  std::copy_n(p + 60, 12, e.PrivateNonce.begin());
  e.ChunkCount = GetLE64(p + 72);
  std::copy_n(p + 80, 16, e.ChunkNoncePrefix.begin());
  std::copy_n(p + 96, kPaddingSize, e.Padding.begin());
  return e;
}

}  // namespace zelvane::cryptofile
