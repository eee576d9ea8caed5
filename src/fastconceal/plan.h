// The recovery plan: which header bytes are concealed, what they were, and a
// fingerprint of the rest of the file.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"

namespace zelvane::fastconceal {

inline constexpr std::size_t kMaxRegions = 4;

struct Region {
  std::int64_t Offset = 0;
  base::Bytes Original;
  base::Bytes Concealed;

  bool operator==(const Region&) const = default;
};

struct RecoveryPlan {
  std::string Format;
  std::string MIMEType;
  std::int64_t Size = 0;
  std::int64_t ProbedBytes = 0;
  std::array<std::uint8_t, 32> Fingerprint{};
  std::vector<Region> Regions;

  bool operator==(const RecoveryPlan&) const = default;
};

// Counts of bytes read and written so far, returned with every outcome.
struct IOCounts {
  std::int64_t BytesRead = 0;
  std::int64_t BytesWritten = 0;
  base::Error err;
};

// The handle the writing operations need: positioned reads and writes and a
// flush to stable storage (an open file, or a double in tests).
struct readWriterAt {
  const base::ReaderAt* reader = nullptr;
  base::Syncer* syncer = nullptr;
  base::WriterAt* writer = nullptr;

  readWriterAt() = default;
  template <typename T>
    requires(std::derived_from<T, base::ReaderAt> && std::derived_from<T, base::Syncer> &&
             std::derived_from<T, base::WriterAt>)
  readWriterAt(T* t) : reader(t), syncer(t), writer(t) {}
  explicit operator bool() const { return reader != nullptr && syncer != nullptr && writer != nullptr; }
};

// ErrInvalidRecoveryPlan unless the plan describes 1 to 4 non-overlapping,
// non-empty regions inside a file of positive size.
base::Status validatePlan(const RecoveryPlan& plan);

}  // namespace zelvane::fastconceal
