// Encrypt: one plaintext stream of known length into one protected file.
#pragma once

#include <array>
#include <cstdint>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "cryptofile/key.h"
#include "cryptofile/private_header.h"
#include "cryptofile/support.h"

namespace zelvane::cryptofile {

struct EncryptOptions {
  // The vault key that wraps the new file key.
  cryptofile::Key Key;
  // PlaintextSize and PlaintextSHA256 are overwritten; an all-zero AssetID is
  // replaced by a random one.
  PrivateHeader Header;
  // 0 means 4 MiB; at most 64 MiB.
  std::uint32_t ChunkSize = 0;
  // Null means the system's secure random source.
  base::Reader* Random = nullptr;
  ProgressFunc Progress;
};

struct EncryptResult {
  std::array<std::uint8_t, 16> FileID{};
  std::array<std::uint8_t, 16> AssetID{};
  std::uint64_t PlaintextSize = 0;
  std::array<std::uint8_t, 32> PlaintextSHA256{};
  std::uint64_t ChunkCount = 0;
};

// Writes the whole file from offset 0 of dst and leaves dst positioned after
// the last chunk record. Neither truncates, flushes nor closes dst, and never
// closes src. A failed call leaves an output that never opens, except a
// cancellation noticed after the last write, which leaves a complete file.
base::Result<EncryptResult> Encrypt(const base::Context& ctx, base::Reader* src, WriteSeeker dst,
                                    std::uint64_t size, const EncryptOptions& opts);

}  // namespace zelvane::cryptofile
