// Moving a protected file to another vault key without touching its payload.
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

struct RewrapResult {
  PrivateHeader Header;
  std::int64_t PayloadOffset = 0;
  std::int64_t PayloadLength = 0;
  std::array<std::uint8_t, 32> PayloadSHA256{};
  KeyID OldKeyID{};
  KeyID NewKeyID{};
};

// Verifies src under oldKey, then writes to dst (from offset 0) a new
// preamble under newKey followed by src's chunk records byte for byte. Does
// not flush or close either side; a failure leaves dst for the caller to
// discard.
base::Result<RewrapResult> RewrapPreamble(const base::Context& ctx, const base::ReaderAt* src, std::int64_t srcSize,
                                          WriteSeeker dst, const Key& oldKey, const Key& newKey,
                                          base::Reader* random, const ProgressFunc& progress);

}  // namespace zelvane::cryptofile
