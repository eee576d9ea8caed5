// The background host's records: its operating modes, the configuration
// kept in "background-service.json" with the grants made for its account,
// and the Status the frontend sees (the same record on the control socket).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hostservice/report.h"

namespace zelvane::hostservice {

using Mode = std::string;
inline constexpr char kModeOff[] = "OFF";
inline constexpr char kModeUnlockAfterRestart[] = "BACKGROUND_UNLOCK_AFTER_RESTART";
inline constexpr char kModeAlwaysOn[] = "ALWAYS_ON";

inline constexpr int kDefaultPort = 43721;
inline constexpr std::size_t kMaxManagedAccessGrants = 256;
inline constexpr char kConfigFileName[] = "background-service.json";

struct ManagedAccessGrant {
  std::string Path;
  std::string Class;
  std::string SID;
  bool operator==(const ManagedAccessGrant&) const = default;
};

struct Config {
  std::int64_t Version = 0;
  std::string Mode;
  std::string DataDir;
  std::string OwnerSID;
  std::int64_t Port = 0;
  std::string ServiceModeChangeID;  // omitted when empty
  bool TransitionPending = false;   // omitted when false
  std::vector<ManagedAccessGrant> ManagedAccess;  // omitted when empty
  std::int64_t ServiceContract = 0;  // omitted when 0

  base::Status Validate() const;
};

inline const base::Error ErrUnsupportedConfigVersion =
    base::NewError("background service: unsupported configuration version");
inline const base::Error ErrInvalidMode = base::NewError("background service: invalid operating mode");
inline const base::Error ErrEmptyDataDir = base::NewError("background service: application data path is empty");
inline const base::Error ErrEmptyOwner = base::NewError("background service: owner identity is empty");
inline const base::Error ErrInvalidPort = base::NewError("background service: invalid listener port");
inline const base::Error ErrTooManyGrants = base::NewError("background service: too many managed access grants");
inline const base::Error ErrInvalidGrant = base::NewError("background service: invalid managed access grant");
inline const base::Error ErrConfigTrailingData =
    base::NewError("background service: configuration contains trailing data");
inline const base::Error ErrOwnerMismatch =
    base::NewError("background service: elevated helper owner identity does not match the desktop owner");

bool validMode(const std::string& mode);

// Reads and checks the configuration in the folder. A read failure passes
// through unchanged (a missing file is told apart); on any error the zero
// Config.
base::Result<Config> loadConfig(const std::string& dataDir);
// Checks, then replaces the file in the record's own DataDir (the folder
// made 0700 when missing).
base::Status saveConfig(const Config& config);
// The compact JSON text of the file, with its line feed.
base::Result<std::string> encodeConfig(const Config& config);
// Strict reading of the file's text: unknown keys, a second value and
// stray text refused; then Validate.
base::Result<Config> decodeConfig(std::string_view text);

Config configForMode(const std::string& dataDir, const std::string& ownerSID, const Mode& mode,
                     const std::string& correlationID);
Config mergeManagedAccess(const std::vector<ManagedAccessGrant>& grants, Config config);
base::Status persistManagedAccess(const std::string& dataDir, const std::string& ownerSID,
                                  const std::vector<ManagedAccessGrant>& grants);
base::Status recordServiceContract(const std::string& dataDir, std::int64_t value);
void removeServiceSpecificFiles(const std::string& dataDir);

// ---- Status ----

using InstallationState = std::string;
using LibraryState = std::string;
using AvailabilityState = std::string;

struct RemoteAccessStatus {
  std::string State = "DISABLED";
  std::string Provider = "NONE";
  bool Available = false;
  std::vector<std::string> Addresses;
  std::string DiagnosticCode;  // omitted when empty
};

// The LAN server's status record as the service carries it: its JSON
// text (compact), and the fields the host reads from it.
struct HostServerStatus {
  std::string JSON;
  std::string State = "Off";
  std::int64_t Port = 0;
  std::vector<std::string> Addresses;
};
// A stopped server's record: state "Off", reachability "Not yet
// verified", every list empty (never null), everything else empty.
HostServerStatus idleHostServerStatus();

struct Status {
  std::int64_t Version = 1;
  InstallationState Installation = "NOT_INSTALLED";
  std::string Mode = kModeOff;
  std::string ConfiguredMode;
  bool ModeInEffect = false;
  bool ServiceRunning = false;
  LibraryState Library = "LOCKED";
  AvailabilityState Server = "UNAVAILABLE";
  AvailabilityState LAN = "UNAVAILABLE";
  bool UnlockRequired = false;
  bool CanInstall = true;
  bool CanRemove = false;
  std::string LastError;
  std::string ServiceVersion;
  std::string InstalledFileVersion;
  std::string ServiceBuild;
  std::string ServiceIdentityBasis;
  std::string ServiceExecutable;
  std::string RegisteredExecutable;
  std::string CurrentVersion;
  std::string CurrentBuild;
  bool UpdateRequired = false;
  bool CanUpdate = false;
  bool UpdateInProgress = false;
  std::string UpdateStage;
  std::int64_t UpdateElapsedMS = 0;
  std::optional<ServiceModeDiagnostic> LastModeChange;
  HostServerStatus Host = idleHostServerStatus();
  RemoteAccessStatus RemoteAccess;

  // In memory only: where a control call failed.
  std::string ControlChannelError;
  std::string ControlChannelPhase;
  std::string ControlChannelPipe;
};

Status defaultStatus();
base::Result<std::string> encodeStatus(const Status& status);

}  // namespace zelvane::hostservice
