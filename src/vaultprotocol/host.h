// The host side of the Shared Vault ceremony over the LAN: this library's
// one offer, the desktop user's operations on it, and the answers to the
// joining library's requests on the server's vault routes. It reaches the
// library and its server only through HostLibrary.
//
// Lock order: the library's and the server's locks are never taken while
// the offer lock is held; the offer lock is never held across a password
// check, a key derivation, the ring merge or any call into HostLibrary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "diagnostics/value.h"
#include "servermode/controller.h"
#include "servermode/status.h"
#include "servermode/vault_records.h"
#include "vaultprotocol/protocol.h"
#include "vaultprotocol/ring.h"

namespace zelvane::vaultprotocol {

inline constexpr std::chrono::seconds kOfferLifetime{300};
inline constexpr std::chrono::seconds kCompletionWindow{120};
inline constexpr int kMaxWrongPasswords = 5;
inline constexpr int kVaultServerPort = 43721;

struct HostCounts {
  std::int64_t Assets = 0;
  std::int64_t Keys = 0;
};

// What the host needs of its library and of the library's LAN server.
class HostLibrary {
public:
  virtual ~HostLibrary() = default;
  // The catalogue open and the session not locked.
  virtual bool SessionUnlocked() = 0;
  // The gate of a desktop operation: with requireUnlocked, the library's
  // own error while it is locked; then its error for a Family session.
  virtual base::Status DesktopGate(bool requireUnlocked) = 0;
  virtual std::uint64_t SecurityEpoch() = 0;
  // "FULL" or "FAMILY" for a password that opens the library.
  virtual base::Result<std::string> AuthenticateLibraryScope(const base::Context& ctx, base::ByteView password,
                                                             std::uint64_t epoch) = 0;
  // The error the ring's state refuses a new offer with (a pending
  // re-key), or none.
  virtual base::Status CheckRingAcceptsDevice(const base::Context& ctx) = 0;
  virtual base::Result<HostCounts> LocalCounts(const base::Context& ctx) = 0;
  virtual base::Result<TransportedRing> MergeRing(const base::Context& ctx, std::string_view localDeviceID,
                                                  bool adopt, const TransportedRing& ring) = 0;
  virtual void Record(const std::string& category, const std::string& name, const diagnostics::Fields& fields) = 0;
  // The network's firewall allows the server, or the reason it does not.
  virtual base::Status CheckNetworkFirewall(const base::Context& ctx) = 0;
  // The server.
  virtual servermode::Status ServerStatus() = 0;
  virtual base::Status StartServer(const base::Context& ctx, int port) = 0;
  virtual base::Result<servermode::PublicVaultIdentity> VaultIdentity() = 0;
  virtual base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView peerPoint) = 0;
  virtual base::Result<std::string> LocalDeviceID() = 0;
};

// The host's offer as the desktop shows it.
struct VaultOfferView {
  std::string OfferID;
  std::string FriendlyName;
  std::optional<std::vector<std::string>> Addresses;  // null when none
  int Port = 0;
  std::int64_t ExpiresUnixMs = 0;
  std::string PeerName;     // left out when empty
  std::string PairingCode;  // left out when empty
  std::string State;
  bool HostConfirmed = false, JoinerConfirmed = false, BothConfirmed = false, PasswordVerified = false,
       MergeStarted = false, Completed = false;
  std::string TerminalReason;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const VaultOfferView& v);

struct HostOptions {
  const base::Clock* Clock = nullptr;  // the system clock
  base::Reader* Random = nullptr;      // the system source
  // The bound of one password check.
  std::chrono::milliseconds AuthTimeout{10000};
  // The code's stretch; tests make it cheap (on both sides).
  crypto::Argon2Params CodeStretch = kCodeStretchParams;
  // Tests: called on a bind's thread once it holds the one stretch slot,
  // just before the stretch runs.
  std::function<void()> BeforeStretch;
};

class Host {
public:
  Host(HostLibrary& library, HostOptions options = {});
  ~Host();

  // ---- The desktop's operations ----
  base::Result<VaultOfferView> StartVaultOffer(const base::Context& ctx, base::ByteView password);
  base::Result<VaultOfferView> VaultOfferStatus() EXCLUDES(mu_);
  base::Result<VaultOfferView> ConfirmVaultOffer(std::string_view offerID, bool codesMatch) EXCLUDES(mu_);
  base::Result<VaultOfferView> CancelVaultOffer() EXCLUDES(mu_);
  // Ends the present offer with the reason (a lock: "locked").
  void EndOffer(const std::string& reason) EXCLUDES(mu_);

  // ---- The joiner's requests (the server's vault routes) ----
  base::Result<servermode::VaultOfferPublic> PublicVaultOffer(const base::Context& ctx, std::uint64_t epoch)
      EXCLUDES(mu_);
  base::Result<servermode::VaultBindResponse> BindVaultOffer(const base::Context& ctx,
                                                             const servermode::VaultBindRequest& request,
                                                             std::uint64_t epoch) EXCLUDES(mu_);
  base::Result<servermode::VaultCeremonyStatus> ConfirmVaultJoiner(const base::Context& ctx,
                                                                   const servermode::VaultConfirmRequest& request,
                                                                   std::uint64_t epoch) EXCLUDES(mu_);
  base::Result<servermode::VaultCeremonyStatus> VaultCeremonyStatus(const base::Context& ctx,
                                                                    const servermode::VaultStatusRequest& request,
                                                                    std::uint64_t epoch) EXCLUDES(mu_);
  base::Result<servermode::VaultMergeSummary> AuthenticateVaultOffer(
      const base::Context& ctx, const servermode::VaultAuthenticateRequest& request, base::ByteView password,
      std::uint64_t epoch) EXCLUDES(mu_);
  base::Result<servermode::VaultMergeResponse> MergeVaultOffer(const base::Context& ctx,
                                                               const servermode::VaultMergeRequest& request,
                                                               std::uint64_t epoch) EXCLUDES(mu_);
  base::Result<servermode::VaultCeremonyStatus> ConfirmVaultCompletion(
      const base::Context& ctx, const servermode::VaultCompleteRequest& request, std::uint64_t epoch)
      EXCLUDES(mu_);

private:
  struct offer;

  // Lookups and ends; the offer lock held.
  offer* activeLocked(std::uint64_t epoch) REQUIRES(mu_);
  offer* activeOrCompletedLocked(std::uint64_t epoch, std::string_view id, base::ByteView transcript)
      REQUIRES(mu_);
  bool expiredLocked(const offer& o) const REQUIRES(mu_);
  void endLocked(const std::string& reason) REQUIRES(mu_);
  servermode::VaultCeremonyStatus statusLocked() const REQUIRES(mu_);
  VaultOfferView viewLocked(const servermode::Status& server) const REQUIRES(mu_);
  void failMerge(std::string_view offerID, const std::string& category) EXCLUDES(mu_);
  std::int64_t wallMs(base::SteadyTime t) const;

  HostLibrary& lib_;
  const base::Clock* clock_;
  base::Reader* random_;
  std::chrono::milliseconds authTimeout_;
  crypto::Argon2Params codeStretch_;
  std::function<void()> beforeStretch_;

  mutable base::Mutex mu_;  // the vault offer lock
  std::unique_ptr<offer> offer_ GUARDED_BY(mu_);
  // One stretch of a transcript at a time: each costs 64 MiB.
  std::atomic<bool> binding_{false};
  // One password check at a time.
  std::atomic<bool> authenticating_{false};
};

}  // namespace zelvane::vaultprotocol
