// The joiner's side of the Shared Vault ceremony over the LAN: one session
// with a host's offer, from the bind through the code comparison, the
// password and the exchange of sealed rings to the completion. Every call
// to the host goes through a VaultTransport pinned to the host's identity
// when it was probed; the library is reached through JoinerLibrary.
//
// The session lock is never held across a call to the host or into
// JoinerLibrary; each operation copies what it needs, calls, and applies
// the outcome only when the session held then is still the same offer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "diagnostics/value.h"
#include "servermode/controller.h"
#include "servermode/vault_records.h"
#include "vaultprotocol/host.h"
#include "vaultprotocol/protocol.h"
#include "vaultprotocol/ring.h"

namespace zelvane::vaultprotocol {

inline const base::Error ErrNoSharedVault = base::NewError("library: selected server does not support Shared Vault");
inline const base::Error ErrHostNotVerified = base::NewError("remote client: server identity could not be verified");

// One answer of the host: its status and body.
struct TransportAnswer {
  int Status = 0;
  base::SecretBuffer Body;
  bool TooLarge = false;  // the body went beyond the limit asked for
};

// A connection to one host, pinned to the identity it showed when probed.
// A small seam over the remote client's pinned client, which tests replace.
class VaultTransport {
public:
  virtual ~VaultTransport() = default;
  // One request to path (under the base URL, "/api/v1/..."); at most
  // maxAnswer body bytes are kept (TooLarge beyond).
  virtual base::Result<TransportAnswer> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                           base::ByteView body, std::size_t maxAnswer) = 0;
  virtual void CloseIdle() = 0;
};

// What a probe of the host tells, as the joiner uses it.
struct ProbedHost {
  std::string ServerID;
  std::string FriendlyName;
  std::string BaseURL;          // "https://address:port"
  std::string SPKIFingerprint;  // pinned by the probe
  bool SharedVault = false;
  bool SharedVaultAccepting = false;
  std::int64_t SharedVaultExpiresMS = 0;
  std::string SharedVaultProtocol;
  std::shared_ptr<VaultTransport> Client;
};

class JoinerLibrary {
public:
  virtual ~JoinerLibrary() = default;
  virtual bool SessionUnlocked() = 0;
  virtual base::Status DesktopGate(bool requireUnlocked) = 0;
  virtual base::Status CheckRingAcceptsDevice(const base::Context& ctx) = 0;
  virtual base::Result<ProbedHost> Probe(const base::Context& ctx, std::string_view address) = 0;
  virtual base::Result<servermode::PublicVaultIdentity> VaultIdentity() = 0;
  virtual base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView peerPoint) = 0;
  virtual base::Result<HostCounts> LocalCounts(const base::Context& ctx) = 0;
  virtual base::Result<TransportedRing> CurrentRing(const base::Context& ctx) = 0;
  virtual base::Result<TransportedRing> MergeRing(const base::Context& ctx, std::string_view localDeviceID,
                                                  bool adopt, const TransportedRing& ring) = 0;
  virtual void Record(const std::string& category, const std::string& name, const diagnostics::Fields& fields) = 0;
};

struct VaultJoinView {
  std::string OfferID, HostName, HostDeviceID, PairingCode;
  std::int64_t ExpiresUnixMs = 0;
  std::string State;
  bool HostConfirmed = false, JoinerConfirmed = false, BothConfirmed = false, PasswordVerified = false,
       MergeStarted = false, Completed = false;
  std::string TerminalReason;
};
void to_json(nlohmann::ordered_json& j, const VaultJoinView& v);

class Joiner {
public:
  // stretch: the code's stretch, as the host's (tests make both cheap).
  Joiner(JoinerLibrary& library, const base::Clock* clock = nullptr,
         const crypto::Argon2Params& stretch = kCodeStretchParams);
  ~Joiner();

  base::Result<VaultJoinView> BeginJoinVault(const base::Context& ctx, std::string_view address) EXCLUDES(mu_);
  base::Result<VaultJoinView> ConfirmJoinVault(const base::Context& ctx, bool codesMatch) EXCLUDES(mu_);
  base::Result<VaultJoinView> VaultJoinStatus(const base::Context& ctx) EXCLUDES(mu_);
  base::Result<servermode::VaultMergeSummary> AuthenticateJoinVault(const base::Context& ctx,
                                                                    base::ByteView password) EXCLUDES(mu_);
  base::Result<servermode::VaultMergeSummary> CompleteJoinVault(const base::Context& ctx, bool merge)
      EXCLUDES(mu_);
  // The library locked: the session's transport is cleared and it is
  // dropped.
  void Drop() EXCLUDES(mu_);

private:
  struct session;
  session* activeLocked() REQUIRES(mu_);
  void clearTransportLocked(session& s) REQUIRES(mu_);
  VaultJoinView viewLocked() const REQUIRES(mu_);
  void applyStatusLocked(session& s, const servermode::VaultCeremonyStatus& st) REQUIRES(mu_);
  base::Result<VaultJoinView> pollLocked(const base::Context& ctx, base::MutexLock& lock) REQUIRES(mu_);

  JoinerLibrary& lib_;
  const base::Clock* clock_;
  crypto::Argon2Params stretch_;
  mutable base::Mutex mu_;
  std::unique_ptr<session> session_ GUARDED_BY(mu_);
};

}  // namespace zelvane::vaultprotocol

namespace zelvane::servermode {
// The merge summary as the desktop receives it.
void to_json(nlohmann::ordered_json& j, const VaultMergeSummary& v);
}  // namespace zelvane::servermode
