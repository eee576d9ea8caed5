// The metadata record sealed inside every protected file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zelvane::cryptofile {

inline constexpr std::string_view kPrivateHeaderMagic = "ZLVMETA1";
inline constexpr std::size_t kPrivateHeaderFixedSize = 92;
inline constexpr std::size_t kMinPrivateHeaderSize = 116;
inline constexpr std::size_t kMaxPrivateHeaderSize = 65536;
inline constexpr std::size_t kMaxHeaderStringSize = 4096;

struct PrivateHeader {
  std::uint64_t PlaintextSize = 0;
  std::array<std::uint8_t, 32> PlaintextSHA256{};
  std::array<std::uint8_t, 16> AssetID{};
  std::int64_t ImportedUnixMS = 0;
  std::uint64_t DurationMS = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::string OriginalName;
  std::string RelativePath;
  std::string MIMEType;
  std::string Container;
  std::string VideoCodec;
  std::string AudioCodec;

  bool operator==(const PrivateHeader&) const = default;
};

// The encoding before sealing. The caller wipes it once it has served.
base::Result<base::Bytes> marshalPrivateHeader(const PrivateHeader& h);
// Decodes decrypted bytes: ErrUnsupportedFormatVersion for another version,
// ErrInvalidPrivateHeader for anything else that is wrong.
base::Result<PrivateHeader> parsePrivateHeader(base::ByteView data);

}  // namespace zelvane::cryptofile
