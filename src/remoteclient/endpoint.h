// A probed server's verified identity and advertised capabilities, and the
// fingerprint form both sides of a pin compare: SHA-256 of DER bytes as 32
// upper-case hex pairs joined by ":".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/error.h"

namespace zelvane::remoteclient {

struct Endpoint {
  std::string BaseURL;      // "https://" + host + ":" + port, as entered
  std::string DialAddress;  // dotted IPv4 + ":" + port; never serialised
  std::string ServerName;   // the host as entered; never serialised
  std::string ServerID;
  std::string FriendlyName;
  std::string SPKIFingerprint;
  std::string CertificateFingerprint;
  std::int64_t APIMajor = 0;
  std::string ProductVersion;
  std::string BuildCommit;
  std::string MinimumClientVersion;
  std::string TLSHelp;
  bool RemoteMutation = false;
  bool SharedVault = false;
  bool Casting = false;
  bool SavedMoments = false;
  bool SkipScenes = false;
  bool ThumbnailFrames = false;
  bool Subtitles = false;
  bool Images = false;
  bool Playlists = false;
  bool SharedVaultAccepting = false;
  std::int64_t SharedVaultExpiresMS = 0;
  std::string SharedVaultProtocol;
  std::string LocalAddress;   // never serialised
  std::string RemoteAddress;  // never serialised

  bool operator==(const Endpoint&) const = default;
};

// The frontend's form: the dial address, server name and the connection's
// addresses are left out.
void to_json(nlohmann::ordered_json& j, const Endpoint& e);

// 95 characters: "AB:CD:…".
std::string fingerprint(base::ByteView der);
// Both sides trimmed and upper-cased; equal lengths and every byte equal,
// compared over the whole length whatever differs first.
bool sameFingerprint(std::string_view a, std::string_view b);
// Hexadecimal in either case decoding to exactly 16 bytes.
bool validID(std::string_view id);
// A dial address taken apart: the host before its last ':' and the port
// after it, digits only in 1..65535; false (port 0) otherwise.
bool splitDialAddress(std::string_view dial, std::string* host, std::uint16_t* port);
// APIMajor 1, a valid ServerID, and the pin and the three addresses
// present; else ErrServerIdentity.
base::Error validateEndpoint(const Endpoint& e);

}  // namespace zelvane::remoteclient
