// File helpers the store's write and read sides share. Internal to the
// package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "diagnostics/value.h"

namespace zelvane::diagnostics {

inline constexpr const char* kEnabledMarkerName = "enabled";
inline constexpr const char* kSessionMarkerName = "session.open";

// The base name of a session file: "session-", the start time in UTC
// (20250314T091502.048213700Z), "-", the session id and ".jsonl". All such
// names have the same length, so their byte order is start order.
std::string sessionFileName(base::WallTime started, const std::string& id);

// The names in dir matching "session-*.jsonl", oldest first (byte order).
base::Result<std::vector<std::string>> sessionFiles(const std::string& dir);

// The size of the file at path (following links); none when it does not
// exist.
base::Result<std::optional<std::int64_t>> fileSize(const std::string& path);

// Whether the file at path exists (following links); failures other than
// absence are returned.
base::Result<bool> fileExists(const std::string& path);

// Creates or replaces a small marker file, mode 0600.
base::Status writeMarker(const std::string& path, std::string_view content);

// Appends data to the file at path (created with mode 0600 when missing)
// in one write, flushes it to disk and closes it; the first failure is
// returned.
base::Status appendAndSync(const std::string& path, std::string_view data);

// The retention fields: the four counters and the retention constants.
Fields retentionFields(std::uint64_t droppedEvents, std::uint64_t droppedBytes, std::uint64_t priorityDroppedEvents,
                       std::uint64_t priorityDroppedBytes);

}  // namespace zelvane::diagnostics
