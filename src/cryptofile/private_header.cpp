/*
 * Encodes the metadata record as a 92-byte fixed part followed by six strings, each behind its
 * 4-byte length, and decodes it under the same limits. Both directions walk the strings through
 * stringField, so they agree on the order. The decoder refuses whatever the encoder could not have
 * written, which makes a decoded record encode back to the same bytes.
 */
#include "cryptofile/private_header.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "cryptofile/envelope.h"
#include "cryptofile/errors.h"

namespace zelvane::cryptofile {
namespace {

// The index is the string's position in the stored record, so reordering the cases would make
// existing files decode into the wrong fields.
const std::string* stringField(const PrivateHeader& h, int i) {
  switch (i) {
    case 0: return &h.OriginalName;
    case 1: return &h.RelativePath;
    case 2: return &h.MIMEType;
    case 3: return &h.Container;
    case 4: return &h.VideoCodec;
    default: return &h.AudioCodec;
  }
}

std::string* stringField(PrivateHeader& h, int i) {
  // Casting const away is sound because h came in as a non-const reference.
  return const_cast<std::string*>(stringField(static_cast<const PrivateHeader&>(h), i));
}

constexpr int kStringCount = 6;

}  // namespace

base::Result<base::Bytes> marshalPrivateHeader(const PrivateHeader& h) {
  std::size_t total = kPrivateHeaderFixedSize;
  for (int i = 0; i < kStringCount; ++i) {
    const std::string& s = *stringField(h, i);
    if (s.size() > kMaxHeaderStringSize || !base::ValidUTF8(s)) return ErrInvalidPrivateHeader;
    total += 4 + s.size();
  }
  if (total > kMaxPrivateHeaderSize) return ErrInvalidPrivateHeader;

  base::Bytes out(total, 0);
  std::uint8_t* p = out.data();
  std::memcpy(p, kPrivateHeaderMagic.data(), 8);
  base::PutLE16(p + 8, kFormatVersion);
  // Must stay zero: the parser rejects any other value in these two bytes.
  base::PutLE16(p + 10, 0);
  base::PutLE64(p + 12, h.PlaintextSize);
  std::copy(h.PlaintextSHA256.begin(), h.PlaintextSHA256.end(), p + 20);
  std::copy(h.AssetID.begin(), h.AssetID.end(), p + 52);
  // Times before 1970 survive as well: the cast to unsigned and the parser's cast back keep the
  // same 64 bits.
  base::PutLE64(p + 68, static_cast<std::uint64_t>(h.ImportedUnixMS));
  base::PutLE64(p + 76, h.DurationMS);
  base::PutLE32(p + 84, h.Width);
  base::PutLE32(p + 88, h.Height);
  std::size_t at = kPrivateHeaderFixedSize;
  for (int i = 0; i < kStringCount; ++i) {
    const std::string& s = *stringField(h, i);
    base::PutLE32(p + at, static_cast<std::uint32_t>(s.size()));
    at += 4;
    std::memcpy(p + at, s.data(), s.size());
    at += s.size();
  }
  return out;
}

base::Result<PrivateHeader> parsePrivateHeader(base::ByteView data) {
  // The size test comes first so that the magic and every fixed offset below lie inside data.
  if (data.size() < kMinPrivateHeaderSize || data.size() > kMaxPrivateHeaderSize ||
      std::memcmp(data.data(), kPrivateHeaderMagic.data(), 8) != 0) {
    return ErrInvalidPrivateHeader;
  }
  const std::uint8_t* p = data.data();
  if (base::GetLE16(p + 8) != kFormatVersion) return ErrUnsupportedFormatVersion;
  if (base::GetLE16(p + 10) != 0) return ErrInvalidPrivateHeader;

  PrivateHeader h;
  h.PlaintextSize = base::GetLE64(p + 12);
  std::copy_n(p + 20, 32, h.PlaintextSHA256.begin());
  std::copy_n(p + 52, 16, h.AssetID.begin());
  h.ImportedUnixMS = static_cast<std::int64_t>(base::GetLE64(p + 68));
  h.DurationMS = base::GetLE64(p + 76);
  h.Width = base::GetLE32(p + 84);
  h.Height = base::GetLE32(p + 88);

  std::size_t at = kPrivateHeaderFixedSize;
  for (int i = 0; i < kStringCount; ++i) {
    // at never passes data.size(), so the subtraction cannot wrap. Each length is checked against
    // the bytes left before at moves on.
    if (data.size() - at < 4) return ErrInvalidPrivateHeader;
    std::uint32_t n = base::GetLE32(p + at);
    at += 4;
    if (n > kMaxHeaderStringSize || data.size() - at < n) return ErrInvalidPrivateHeader;
    std::string_view s(reinterpret_cast<const char*>(p + at), n);
    if (!base::ValidUTF8(s)) return ErrInvalidPrivateHeader;
    stringField(h, i)->assign(s);
    at += n;
  }
  // Bytes left over after the sixth string are refused; otherwise two different inputs could
  // decode to the same record.
  if (at != data.size()) return ErrInvalidPrivateHeader;
  return h;
}

}  // namespace zelvane::cryptofile
