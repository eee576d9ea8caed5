// The Shared Vault ceremony by exchanged files: nine steps, each run on one
// side when its user asks, each reading and writing that side's progress as
// a transaction record of the catalogue, so that a lock, a restart or a day
// between two files loses nothing. It reaches the library only through
// OfflineLibrary.
//
// Two steps on one offer may run at once: every update of a record is a
// compare-and-set on the version that was read, so the first write wins and
// the other step reports the offer unavailable. No lock spans a step's
// cryptography.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/secret.h"
#include "servermode/controller.h"
#include "servermode/vault_records.h"
#include "vaultprotocol/offline.h"
#include "vaultprotocol/ring.h"

namespace zelvane::vaultprotocol {

inline constexpr std::string_view kOfflineTransactionKind = "offline-enrolment";

// One transaction record as stored and as read. Version is the store's
// token of the row as read (a compare-and-set writes only over it); empty
// on a new record.
struct OfflineRecord {
  std::string ID;
  std::string Kind;
  std::string State;
  std::int64_t CreatedUnixMs = 0;
  std::string OfferID;
  std::int64_t IssuedUnixMs = 0;
  std::int64_t DeadlineUnixMs = 0;
  std::int64_t LastWallUnixMs = 0;
  std::string Step;
  bool Consumed = false;
  base::SecretBuffer Payload;
  base::Bytes Version;
};

class OfflineLibrary {
public:
  virtual ~OfflineLibrary() = default;
  // With requireUnlocked, the library's own error while it is locked; then
  // its error for a Family session.
  virtual base::Status DesktopGate(bool requireUnlocked) = 0;
  virtual std::uint64_t SecurityEpoch() = 0;
  // "FULL" or "FAMILY" for a password that opens the library.
  virtual base::Result<std::string> AuthenticateLibraryScope(const base::Context& ctx, base::ByteView password,
                                                             std::uint64_t epoch) = 0;
  // The error a pending re-key refuses a new device with, or none.
  virtual base::Status CheckRingAcceptsDevice(const base::Context& ctx) = 0;
  virtual base::Result<servermode::PublicVaultIdentity> VaultIdentity() = 0;
  virtual base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView peerPoint) = 0;
  virtual base::Result<std::string> LocalDeviceID() = 0;
  virtual base::Result<TransportedRing> CurrentRing(const base::Context& ctx) = 0;
  virtual base::Result<TransportedRing> MergeRing(const base::Context& ctx, std::string_view localDeviceID, bool adopt,
                                                  const TransportedRing& ring) = 0;
  // The library's asset count.
  virtual base::Result<std::int64_t> AssetCount(const base::Context& ctx) = 0;

  // The store. Put: with checkSession, the library's locked error while the
  // catalogue is closed or the session locked, else only while closed.
  // Without expectedVersion it inserts or replaces the record (keeping the
  // first creation time); with it, it replaces the record only while the
  // stored one still has that version, and reports
  // servermode::ErrVaultOfferUnavailable otherwise.
  virtual base::Status PutOfflineRecord(const base::Context& ctx, const OfflineRecord& record, bool checkSession,
                                        const base::Bytes* expectedVersion) = 0;
  // The locked error as Put with checkSession; any other failure (none
  // stored included) is the store's own error.
  virtual base::Result<OfflineRecord> GetOfflineRecord(const base::Context& ctx, std::string_view id) = 0;
};

struct OfflineVaultOffer {
  std::string OfferID;
  base::SecretBuffer Passphrase;
  std::int64_t ExpiresUnixMs = 0;
  base::Bytes File;
};

// "compare" (steps 2 and 3) or "host-confirm" (step 5).
struct OfflineVaultView {
  std::string OfferID;
  std::string PeerName;     // left out when empty
  std::string PairingCode;  // left out when empty
  std::int64_t ExpiresUnixMs = 0;
  std::string State;
};

void to_json(nlohmann::ordered_json& j, const OfflineVaultView& v);

struct OfflineJoinResult {
  OfflineVaultView View;
  base::Bytes File;
};

struct OfflinePackageResult {
  base::Bytes File;
  servermode::VaultMergeSummary Summary;
};

struct OfflineOptions {
  const base::Clock* Clock = nullptr;  // the system clock
  base::Reader* Random = nullptr;      // the system source
  crypto::Argon2Params CodeStretch = kCodeStretchParams;
  // Tests stop a step at "before_write" (its checks done, its record not
  // yet written) and at "merged" (steps 8 and 9: the merge committed).
  std::function<void(std::string_view point)> Hook;
};

class OfflineCeremony {
public:
  explicit OfflineCeremony(OfflineLibrary& library, OfflineOptions options = {});

  // 1, host.
  base::Result<OfflineVaultOffer> CreateOfflineVaultOffer(const base::Context& ctx, base::ByteView password);
  // 2, joiner. Repeating it with the same file restarts the joiner's
  // transaction; the same passphrase gives the same code and bytes.
  base::Result<OfflineJoinResult> JoinOfflineVaultOffer(const base::Context& ctx, base::ByteView file,
                                                        base::ByteView passphrase);
  // 3, host.
  base::Result<OfflineVaultView> AcceptOfflineVaultResponse(const base::Context& ctx, base::ByteView file);
  // 4, joiner: the confirmation file. Repeatable while the package has not
  // been read, giving the same bytes.
  base::Result<base::Bytes> ConfirmOfflineJoiner(const base::Context& ctx, std::string_view offerID, bool codesMatch,
                                                 bool acceptMerge);
  // 5, host.
  base::Result<OfflineVaultView> AcceptOfflineVaultConfirmation(const base::Context& ctx, base::ByteView file);
  // 6, host. A mismatch ends the offer without an error.
  base::Status ConfirmOfflineVaultHost(const base::Context& ctx, std::string_view offerID, bool codesMatch);
  // 7, host: the package file. Repeatable until the completion is read,
  // sealing the ring as it is then.
  base::Result<base::Bytes> ExportOfflineVaultPackage(const base::Context& ctx, std::string_view offerID);
  // 8, joiner: merges and gives the completion file. Repeatable with the
  // same package: the merge finds every key present and a fresh completion
  // is made. On a failed final write the error comes with the result.
  base::Result<OfflinePackageResult> ImportOfflineVaultPackage(const base::Context& ctx, base::ByteView file,
                                                               bool acceptMerge, OfflinePackageResult* partial = nullptr);
  // 9, host: merges. The same completion again gives zero key counts.
  base::Result<servermode::VaultMergeSummary> ImportOfflineVaultCompletion(const base::Context& ctx,
                                                                           base::ByteView file);

private:
  struct read;
  std::int64_t now() const;
  void hook(std::string_view point) const;
  // The record in one of the accepted states, its payload parsed into the
  // state record.
  base::Result<OfflineRecord> getTransaction(const base::Context& ctx, std::string_view offerID,
                                             std::initializer_list<std::string_view> states, OfflineHostState* host,
                                             OfflineJoinState* join);
  base::Status putTransaction(const base::Context& ctx, std::string_view offerID, std::string_view state,
                              std::string_view step, std::int64_t issued, std::int64_t deadline, bool consumed,
                              const servermode::SecretText& payload);
  base::Status updateTransaction(const base::Context& ctx, const OfflineRecord& read, std::string_view state,
                                 std::string_view step, bool consumed, const servermode::SecretText& payload);
  base::Status consumeTransaction(const base::Context& ctx, std::string_view reason, const OfflineRecord& read);
  // validateOfflineRecord: consumed, then the time rules.
  base::Status validateRecord(const OfflineRecord& record) const;
  base::Result<TransportKeys> transportKeys(base::ByteView peerPoint, const Digest32& nonce,
                                            const Transcript& transcript);

  OfflineLibrary& lib_;
  const base::Clock* clock_;
  base::Reader* random_;
  crypto::Argon2Params codeStretch_;
  std::function<void(std::string_view)> hook_;
};

// The controller's identity in the records' form.
VaultPublicIdentity publicIdentityOf(const servermode::PublicVaultIdentity& id);

}  // namespace zelvane::vaultprotocol
