// The server's sealed state file: its identity (id, display name, P-256
// key, last certificate), the devices it trusts, the servers this library
// signed in to or saw, and the casting settings. One sealed blob whose
// plaintext is the compact JSON of PersistedState; it opens only with the
// key the library derives while unlocked. The state is written and read
// with a small writer and the strict reader, never as a DOM: it holds the
// private key and credentials.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"
#include "base/secret.h"
#include "serverhost/secret_bytes.h"
#include "localisation/localisation.h"

namespace zelvane::servermode {


struct ServerIdentity {
  std::string ID;
  std::string FriendlyName;
  SecretBytes PrivateKeyPKCS8;
  base::Bytes CertificateDER;
  bool BrowserTrustConfigured = false;
  base::Bytes BrowserTrustCertificate;
  std::int64_t CreatedUnixMS = 0;
  bool operator==(const ServerIdentity&) const = default;
};

struct TrustedDevice {
  std::string ID;
  std::string Name;
  std::string ClientType;
  std::array<std::uint8_t, 32> Verifier{};
  std::int64_t CreatedUnixMS = 0;
  std::int64_t LastUsedUnixMS = 0;
  std::int64_t RevokedUnixMS = 0;
  std::string LibraryScope;
  bool operator==(const TrustedDevice&) const = default;
};

struct RememberedServer {
  std::string ServerID;
  std::string FriendlyName;
  std::string Address;
  std::string SPKIFingerprint;
  std::string DeviceID;
  std::string DeviceName;
  SecretBytes TrustCredential;  // 64 hex digits
  std::int64_t UpdatedUnixMS = 0;
  bool operator==(const RememberedServer&) const = default;
};

struct KnownServer {
  std::string ServerID;
  std::string FriendlyName;
  std::string Address;
  std::string SPKIFingerprint;
  std::string DiscoveryMethod;
  bool Manual = false;
  std::int64_t LastSeenUnixMS = 0;
  std::int64_t LastSuccessfulUnixMS = 0;
  bool operator==(const KnownServer&) const = default;
};

struct CastSettings {
  bool Enabled = false;
  bool ConsentGranted = false;
  std::uint64_t ConsentEpoch = 0;
  bool SendRealTitle = false;
  std::string LastReceiver;
  bool operator==(const CastSettings&) const = default;
};

struct PersistedState {
  int Version = 0;
  ServerIdentity Server;
  std::vector<TrustedDevice> Trusted;
  std::vector<RememberedServer> Remembered;
  std::vector<KnownServer> Known;
  CastSettings Casting;
  bool operator==(const PersistedState&) const = default;
};

// The file's name in the application data folder.
inline constexpr char kStateFileName[] = "quarn6-state.zlv";

// The associated data of the state file's sealed blob: 28 ASCII bytes, no
// zero byte. Every state file depends on it, so it never changes.
inline constexpr char kStateFileLabel[] = "zelvane.servermode.state.v01";
static_assert(sizeof(kStateFileLabel) == 29, "the label is 28 bytes");

// The HMAC key of trust verifiers: 37 ASCII characters and a zero byte.
// Every stored verifier depends on it, so it never changes.
inline constexpr char kTrustVerifierLabel[] = "zelvane.servermode.trust-verifier.v01";
static_assert(sizeof(kTrustVerifierLabel) == 38, "the label is 37 characters and a zero byte");

inline constexpr std::size_t kMaxTrustedDevices = 64;
inline constexpr std::size_t kMaxRememberedServers = 16;
inline constexpr std::size_t kMaxKnownServers = 32;

// The compact JSON text, keys in the record's order.
base::SecretBuffer encodeState(const PersistedState& state);
// Unknown or repeated keys, wrong types and trailing data are refused.
base::Result<PersistedState> decodeState(std::string_view json);

// The rules every stored state passes; the first broken one is returned.
base::Status validateState(const PersistedState& state);
bool validFingerprint(std::string_view text);
bool validRememberedAddress(std::string_view text);

base::Result<ServerIdentity> newServerIdentity(const std::string& friendlyName, base::Reader* random,
                                               const base::Clock& now);

struct Credential {
  SecretBytes Text;  // 64 lower-case hex digits
  std::array<std::uint8_t, 32> Verifier{};
};
// 32 random bytes as hex and their verifier; random null means the system
// source.
base::Result<Credential> GenerateCredential(base::Reader* random);
std::array<std::uint8_t, 32> TrustVerifier(std::string_view credential);
// Compares over all 32 bytes without an early exit.
bool VerifyTrustCredential(std::string_view credential, const std::array<std::uint8_t, 32>& verifier);

// Reads and writes the state file. No lock of its own: the controller
// serialises every call.
class StateStore {
public:
  // random null: the system source; clock null: the system clock.
  StateStore(std::string path, const base::SecretArray<32>& key, base::Reader* random = nullptr,
             const base::Clock* clock = nullptr);

  base::Result<PersistedState> LoadOrCreate(const std::string& friendlyName);
  base::Result<PersistedState> Load();
  base::Status Save(const PersistedState& state);
  void ClearKey() { key_.Clear(); }

private:
  base::Result<PersistedState> openPath(const std::string& path);

  std::string path_;
  base::SecretArray<32> key_;
  base::Reader* random_;
  const base::Clock* now_;
};

}  // namespace zelvane::servermode
