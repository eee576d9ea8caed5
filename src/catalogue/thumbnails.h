// Per-asset thumbnail records (the images themselves in version 1, frame
// references into the encrypted thumbnail cache in version 2) and the
// playback compatibility verdicts learned for an asset.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace zelvane::catalogue {

struct ThumbnailPreviewFrame {
  std::uint8_t PositionPercent = 0;
  base::Bytes Image;
  bool operator==(const ThumbnailPreviewFrame&) const = default;
};

struct ThumbnailFrameRef {
  std::string CacheID;
  std::uint8_t FrameIndex = 0;
  std::uint8_t PositionPercent = 0;
  std::string Location;  // "primary" or "fallback"
  std::uint64_t CiphertextBytes = 0;
  std::int64_t CreatedUnixMS = 0;
  bool operator==(const ThumbnailFrameRef&) const = default;
};

struct ThumbnailPrivate {
  std::uint16_t Version = 0;
  std::string AssetID;
  std::array<std::uint8_t, 32> SourceFingerprint{};
  std::string AlgorithmVersion;
  std::string MIMEType;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  base::Bytes Image;
  std::vector<ThumbnailPreviewFrame> PreviewFrames;
  std::string CacheVersion;
  std::uint64_t SourceDurationMS = 0;
  std::vector<ThumbnailFrameRef> Frames;
  bool operator==(const ThumbnailPrivate&) const = default;
};

struct ThumbnailRecord {
  std::string AssetID;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  ThumbnailPrivate Private;
  bool operator==(const ThumbnailRecord&) const = default;
};

struct CompatibilityPrivate {
  std::uint16_t Version = 0;
  std::string AssetID;
  std::string EnvironmentFingerprint;
  std::string ProbeFingerprint;
  std::string Route;   // "embedded" or "secure_external"
  std::string Reason;  // "NoKnownIncompatibility", ...
  bool LearnedWatchdogFailure = false;
  bool operator==(const CompatibilityPrivate&) const = default;
};

struct CompatibilityRecord {
  std::string AssetID;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  CompatibilityPrivate Private;
  bool operator==(const CompatibilityRecord&) const = default;
};

// The write-time rules of a thumbnail record (versions 1 and 2).
bool validThumbnailRecord(const ThumbnailRecord& r);

}  // namespace zelvane::catalogue
