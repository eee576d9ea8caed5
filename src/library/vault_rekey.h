// Replacing the library's Main key with a fresh one: the answer the page
// gets, the vault devices it is decided over, and the re-key's own errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace zelvane::library {

inline const base::Error ErrRekeyAlreadyPrepared = base::NewError("library: another re-key is already prepared");
inline const base::Error ErrKeyRingFull =
    base::NewError("library: key ring is full; no re-key material was created");

inline constexpr std::string_view kRekeyWaitingForDevice = "waiting_for_device";
inline constexpr std::string_view kRekeyConvertingFiles = "converting_files";

// "transactionId" (left out when empty), "state", "retainedDevices",
// "excludedDevices", "blockingDevices" (each left out when empty),
// "recoveryValid".
struct VaultRekeyStatus {
  std::string TransactionID;
  std::string State;
  std::vector<std::string> RetainedDevices;
  std::vector<std::string> ExcludedDevices;
  std::vector<std::string> BlockingDevices;
  bool RecoveryValid = false;
  bool operator==(const VaultRekeyStatus&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VaultRekeyStatus& s);

// One library that shares the vault: "id", "friendlyName",
// "spkiFingerprint", "enrolledUnixMs", "lastSeenUnixMs", "state".
struct VaultDeviceView {
  std::string ID;
  std::string FriendlyName;
  std::string SPKIFingerprint;
  std::int64_t EnrolledUnixMS = 0;
  std::int64_t LastSeenUnixMS = 0;
  std::string State;
  bool operator==(const VaultDeviceView&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VaultDeviceView& v);

}  // namespace zelvane::library
