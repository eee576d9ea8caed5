// The clear public envelope at the start of every protected file and the
// constants of the container layout.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zelvane::cryptofile {

inline constexpr std::string_view kEnvelopeMagic = "ZLVMBAK1";
inline constexpr std::string_view kKeyIDMarker = "ZLVKID01";
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::size_t kEnvelopeSize = 128;
inline constexpr std::uint32_t kWrappedDEKLength = 48;
inline constexpr std::uint32_t kMaxChunkSize = 64u << 20;
inline constexpr std::uint32_t kDefaultChunkSize = 4u << 20;
inline constexpr std::uint32_t kMinPrivateLength = 17;
inline constexpr std::uint32_t kMaxPrivateLength = 65552;
// Length prefix plus tag around every chunk's ciphertext.
inline constexpr std::uint32_t kChunkOverhead = 20;
// Envelope, wrapped key and the smallest sealed header that can exist.
inline constexpr std::int64_t kMinFileSize = 192;
inline constexpr std::size_t kPaddingSize = 32;

using EnvelopeBytes = std::array<std::uint8_t, kEnvelopeSize>;

struct publicEnvelope {
  std::uint16_t FormatVersion = 0;
  std::uint16_t HeaderSize = 0;
  std::uint32_t Flags = 0;
  std::uint32_t ChunkSize = 0;
  std::uint32_t WrappedDEKLength = 0;
  std::uint32_t PrivateLength = 0;
  std::uint32_t Reserved = 0;
  std::array<std::uint8_t, 16> FileID{};
  std::array<std::uint8_t, 12> WrapNonce{};
  std::array<std::uint8_t, 12> PrivateNonce{};
  std::uint64_t ChunkCount = 0;
  std::array<std::uint8_t, 16> ChunkNoncePrefix{};
  std::array<std::uint8_t, kPaddingSize> Padding{};

  // The magic and then every field at its offset.
  EnvelopeBytes marshal() const;
  // 128 + WrappedDEKLength + PrivateLength: where the first chunk record starts.
  std::int64_t preambleLength() const;
  bool operator==(const publicEnvelope&) const = default;
};

// Checks the magic, the version and the fixed fields; the random fields and
// the chunk count are left to authentication and the size rule.
base::Result<publicEnvelope> parsePublicEnvelope(base::ByteView data);

}  // namespace zelvane::cryptofile
