// The server-mode status the desktop, the background host and the server
// description read: one document taken under the controller's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvane::servermode {

struct LANInterfaceView {
  int Index = 0;
  std::string Name;
  std::string Kind;
};

struct DeviceView {
  std::string ID;
  std::string Name;
  std::string ClientType;  // omitted when empty, as every field but the two flags
  bool Connected = false;
  bool Trusted = false;
  std::string TransientIP;
  std::int64_t ApprovedUnixMS = 0;
  std::int64_t LastSeenUnixMS = 0;
  std::string SessionID;
  std::string Connection;
};

struct SessionView {
  std::string ID;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientType;
  std::string Connection;
  std::string TransientIP;  // omitted when empty
  std::int64_t CreatedUnixMS = 0;
  std::int64_t LastSeenUnixMS = 0;
};

struct CastSettingsView {
  bool Enabled = false;
  bool ConsentGranted = false;
  bool SendRealTitle = false;
  std::string LastReceiver;  // omitted when empty
};

struct Status {
  std::string State;
  std::string Reachability;
  std::int64_t ReachabilityUnixMS = 0;  // omitted when empty
  std::string FriendlyName;            // omitted when empty
  std::string ServerID;                // omitted when empty
  std::vector<std::string> Addresses;
  int Port = 0;                             // omitted when empty
  std::string ServerFingerprint;            // omitted when empty
  std::string CertificateFingerprint;       // omitted when empty
  std::string LastError;                    // omitted when empty
  std::vector<std::string> DiscoveryMethods;
  std::vector<std::string> DiscoveryWarnings;
  std::vector<LANInterfaceView> SelectedInterfaces;
  std::vector<DeviceView> ConnectedDevices;
  std::vector<DeviceView> TrustedDevices;
  // The pairing store's views, as it writes them.
  std::vector<nlohmann::ordered_json> PendingPairings;
  CastSettingsView Casting;
  std::vector<nlohmann::ordered_json> ActiveCastSessions;
  std::vector<SessionView> Sessions;
  // The providers' statuses in their JSON form; null when there is none.
  std::optional<std::vector<nlohmann::ordered_json>> Providers;
  // The empty status: every member empty, every list written as null.
  bool Empty = false;
};

void to_json(nlohmann::ordered_json& j, const LANInterfaceView& v);
void to_json(nlohmann::ordered_json& j, const DeviceView& v);
void to_json(nlohmann::ordered_json& j, const SessionView& v);
void to_json(nlohmann::ordered_json& j, const CastSettingsView& v);
void to_json(nlohmann::ordered_json& j, const Status& s);

// The status returned with an error where no controller answered.
Status EmptyStatus();

}  // namespace zelvane::servermode
