// The persisted External Workspace: released plain copies of protected
// media in a folder, journalled so that an interrupted release or
// re-protection resumes after a restart. The catalogue keeps the records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvane::workspace {

using State = std::string;
inline constexpr std::string_view kStateReleasing = "releasing";
inline constexpr std::string_view kStateUnprotected = "unprotected";
inline constexpr std::string_view kStateReprotecting = "reprotecting";
inline constexpr std::string_view kStateLeftUnprotected = "left_unprotected";
inline constexpr std::string_view kStateComplete = "complete";
inline constexpr std::string_view kStateError = "error";

// What the review found of a released file: "unchanged", "edited", "new" or
// "missing"; stored as it comes.
using Classification = std::string;

inline const base::Error ErrInvalidRecord = base::NewError("workspace: invalid record");
inline const base::Error ErrNotFound = base::NewError("workspace: not found");
inline const base::Error ErrPersistedStateConflict = base::NewError("workspace: persisted state conflict");
inline const base::Error ErrInvalidStateTransition = base::NewError("workspace: invalid state transition");

// One released file and the checkpoints of its way back.
struct Entry {
  std::string ID;
  std::string AssetID;
  std::string RelativePath;
  std::string OriginalName;
  std::uint64_t ExpectedSize = 0;
  std::array<std::uint8_t, 32> ExpectedSHA256{};
  bool Released = false;
  workspace::Classification Classification;
  std::uint64_t ObservedSize = 0;
  std::array<std::uint8_t, 32> ObservedSHA256{};
  std::string DestinationStorageRootID;
  std::string PreviousProtected;
  std::string ReplacementTemp;
  std::string ReplacementProtected;
  std::uint64_t ReplacementSize = 0;
  std::array<std::uint8_t, 32> ReplacementSHA256{};
  bool ReplacementReady = false;
  bool CatalogueCommitted = false;
  bool PlaintextRemoved = false;
  bool PreviousRemoved = false;
  bool Complete = false;

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::uint16_t Version = 0;
  std::string RootPath;
  std::string DefaultStorageRootID;
  bool RemovePlaintext = false;
  std::vector<Entry> Entries;

  bool operator==(const Manifest&) const = default;
};

struct Record {
  std::string ID;
  std::uint64_t Sequence = 0;
  workspace::State State;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  workspace::Manifest Manifest;

  bool operator==(const Record&) const = default;
};

bool validState(std::string_view state);

// 16 bytes of the system's secure random source as 32 lower-case hex
// digits; a failing source stops the process.
std::string NewID();

}  // namespace zelvane::workspace
