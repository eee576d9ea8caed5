// The Shared Vault ceremony by exchanged files: the library's side of the
// narrow interface the ceremony reaches it through (the gate, the server's
// identity key, the ring and the transaction records of the catalogue), and
// the Service's nine operations, each a call to the ceremony.
#include "catalogue/catalogue.h"
#include "library/errors.h"
#include "library/service.h"
#include "library/vault_library_adapter.h"
#include "library/vault_offline_test_access.h"
#include "library/vault_transport.h"
#include "servermode/controller.h"
#include "servermode/errors.h"
#include "vaultprotocol/offline_ceremony.h"

namespace zelvane::library {

namespace {

// Connects the file ceremony to the catalogue, with the Service's operations as its front. A
// record travels from the ceremony through PutOfflineRecord and the stored callback to
// putOfflineTransaction, and returns through getOfflineTransaction. The sealed bytes read with a
// record serve as its version: handed back on the next write, they let the catalogue refuse a step
// that worked from an outdated copy. The ceremony is built once, on first use, and keeps calling
// into the Service that owns it.
class offlineLibrary final : public vaultLibraryAdapter<vaultprotocol::OfflineLibrary> {
public:
  offlineLibrary(Service& s, servermode::Controller& remote,
                 std::function<base::Status(const base::Context&, const vaultprotocol::OfflineRecord&, bool,
                                            const base::Bytes*)>
                     put,
                 std::function<base::Result<vaultprotocol::OfflineRecord>(const base::Context&, std::string_view)> get)
      : vaultLibraryAdapter(s, remote), put_(std::move(put)), get_(std::move(get)) {}
  base::Result<vaultprotocol::TransportedRing> CurrentRing(const base::Context& ctx) override {
    return s_.currentTransportedRing(ctx);
  }
  // Takes the asset count out of the local counts; a failed count is returned as the error and not
  // as zero.
  base::Result<std::int64_t> AssetCount(const base::Context& ctx) override {
    auto c = s_.vaultLocalCounts(ctx);
    if (!c.ok()) return c.error();
    return c->Assets;
  }
  // A null expectedVersion asks for a plain put, any other for a replace that holds only against
  // that version. The pointer is borrowed for the call.
  base::Status PutOfflineRecord(const base::Context& ctx, const vaultprotocol::OfflineRecord& record,
                                bool checkSession, const base::Bytes* expectedVersion) override {
    return put_(ctx, record, checkSession, expectedVersion);
  }
  base::Result<vaultprotocol::OfflineRecord> GetOfflineRecord(const base::Context& ctx, std::string_view id) override {
    return get_(ctx, id);
  }

private:
  // Set in the constructor and called without a check, so both callbacks must be given: an empty
  // std::function throws when called.
  std::function<base::Status(const base::Context&, const vaultprotocol::OfflineRecord&, bool, const base::Bytes*)>
      put_;
  std::function<base::Result<vaultprotocol::OfflineRecord>(const base::Context&, std::string_view)> get_;
};

}  // namespace

struct Service::vaultOffline {
  // The callbacks capture the Service by reference, so this state must not be used after the
  // Service is gone. library is declared before ceremony because ceremony is constructed with it.
  vaultOffline(Service& s, servermode::Controller& remote, vaultprotocol::OfflineOptions options)
      : library(
            s, remote,
            [&s](const base::Context& ctx, const vaultprotocol::OfflineRecord& r, bool checkSession,
                 const base::Bytes* expected) { return s.putOfflineTransaction(ctx, r, checkSession, expected); },
            [&s](const base::Context& ctx, std::string_view id) { return s.getOfflineTransaction(ctx, id); }),
        ceremony(library, std::move(options)) {}
  offlineLibrary library;
  vaultprotocol::OfflineCeremony ceremony;
};

// Has a once flag of its own, apart from the one for the LAN ceremony, so using one ceremony does
// not build or configure the other. The code stretch and the hook keep their defaults here.
vaultprotocol::OfflineCeremony& Service::offlineCeremony() {
  std::call_once(vaultOfflineOnce, [this] {
    vaultprotocol::OfflineOptions options;
    options.Clock = clock;
    vaultOfflineState = std::make_shared<vaultOffline>(*this, *remote, std::move(options));
  });
  return vaultOfflineState->ceremony;
}

// Must run before the first call to offlineCeremony, which uses the same once flag. Later the
// lambda is skipped, and both the stretch and the hook are dropped without notice.
void vaultOfflineTestAccess::useOptions(Service& s, const crypto::Argon2Params& stretch,
                                        std::function<void(std::string_view)> hook) {
  std::call_once(s.vaultOfflineOnce, [&] {
    vaultprotocol::OfflineOptions options;
    options.Clock = s.clock;
    options.CodeStretch = stretch;
    options.Hook = std::move(hook);
    s.vaultOfflineState = std::make_shared<Service::vaultOffline>(s, *s.remote, std::move(options));
  });
}

// Fills the catalogue's record before taking the mutex, then either puts it or replaces a known
// version. getOfflineTransaction copies the same fields back: a field added to only one of the two
// would be lost when a step reads a record and writes it again.
base::Status Service::putOfflineTransaction(const base::Context& ctx, const vaultprotocol::OfflineRecord& r,
                                            bool checkSession, const base::Bytes* expectedVersion) {
  catalogue::VaultTransactionRecord rec;
  rec.ID = r.ID;
  // A constant, like Private.Version below, and not the version that a replace compares. Reading a
  // record returns neither of the two.
  rec.MetadataVersion = 1;
  rec.Kind = r.Kind;
  rec.State = r.State;
  rec.CreatedUnixMS = r.CreatedUnixMs;
  rec.Private.Version = 1;
  rec.Private.OfferID = r.OfferID;
  rec.Private.IssuedUnixMS = r.IssuedUnixMs;
  rec.Private.DeadlineUnixMS = r.DeadlineUnixMs;
  rec.Private.LastWallUnixMS = r.LastWallUnixMs;
  rec.Private.Step = r.Step;
  rec.Private.Consumed = r.Consumed;
  // Cloned because r is const and stays the caller's, while rec is moved into the catalogue.
  rec.Private.Payload = r.Payload.Clone();
  base::MutexLock held(mu);
  // An open catalogue is always required, an unlocked session only on request. With the session
  // locked and the catalogue open, a write with checkSession false goes through and one with true
  // gives ErrProfileLocked.
  if (!catalogue || !catalogueOpen.load() || (checkSession && sessionLocked.load())) return ErrProfileLocked;
  if (!expectedVersion) return catalogue->PutVaultTransaction(ctx, std::move(rec));
  // Of two steps that read the same version, the first replaces the record; the second still names
  // the old version and is refused. Other errors are returned as they come.
  auto st = catalogue->ReplaceVaultTransaction(ctx, std::move(rec), *expectedVersion);
  // Another step wrote the record since it was read: this one lost.
  if (!st.ok() && base::Is(st.error(), catalogue::ErrVaultTransactionChanged)) {
    return servermode::ErrVaultOfferUnavailable;
  }
  return st;
}

base::Result<vaultprotocol::OfflineRecord> Service::getOfflineTransaction(const base::Context& ctx,
                                                                          std::string_view id) {
  // Holds an error only because the result has to outlive the locked block; the read overwrites it
  // on every path that leaves the block without returning.
  base::Result<catalogue::VaultTransactionRecord> rec = catalogue::ErrNotFound;
  {
    // Only the catalogue read needs the lock; the fields are copied from a local record after it
    // is released.
    base::MutexLock held(mu);
    // Reading has no counterpart to checkSession: a locked session is refused every time.
    if (!catalogue || !catalogueOpen.load() || sessionLocked.load()) return ErrProfileLocked;
    rec = catalogue->GetVaultTransaction(ctx, id);
  }
  if (!rec.ok()) return rec.error();
  vaultprotocol::OfflineRecord out;
  out.ID = rec->ID;
  out.Kind = rec->Kind;
  out.State = rec->State;
  out.CreatedUnixMs = rec->CreatedUnixMS;
  out.OfferID = rec->Private.OfferID;
  out.IssuedUnixMs = rec->Private.IssuedUnixMS;
  out.DeadlineUnixMs = rec->Private.DeadlineUnixMS;
  out.LastWallUnixMs = rec->Private.LastWallUnixMS;
  out.Step = rec->Private.Step;
  out.Consumed = rec->Private.Consumed;
  out.Payload = std::move(rec->Private.Payload);
  // These bytes are what a later put expects as expectedVersion. A caller that means to replace
  // the record must keep them unchanged.
  out.Version = std::move(rec->Sealed);
  return out;
}

base::Result<vaultprotocol::OfflineVaultOffer> Service::CreateOfflineVaultOffer(const base::Context& ctx,
                                                                                std::string_view password) {
  return offlineCeremony().CreateOfflineVaultOffer(ctx, base::AsBytes(password));
}
base::Result<vaultprotocol::OfflineJoinResult> Service::JoinOfflineVaultOffer(const base::Context& ctx,
                                                                              base::ByteView file,
                                                                              std::string_view passphrase) {
  return offlineCeremony().JoinOfflineVaultOffer(ctx, file, base::AsBytes(passphrase));
}
base::Result<vaultprotocol::OfflineVaultView> Service::AcceptOfflineVaultResponse(const base::Context& ctx,
                                                                                  base::ByteView file) {
  return offlineCeremony().AcceptOfflineVaultResponse(ctx, file);
}
// The two answers stay separate on their way to the ceremony, so matching codes do not by
// themselves stand for consent to the merge.
base::Result<base::Bytes> Service::ConfirmOfflineJoiner(const base::Context& ctx, std::string_view offerID,
                                                        bool codesMatch, bool acceptMerge) {
  return offlineCeremony().ConfirmOfflineJoiner(ctx, offerID, codesMatch, acceptMerge);
}
base::Result<vaultprotocol::OfflineVaultView> Service::AcceptOfflineVaultConfirmation(const base::Context& ctx,
                                                                                      base::ByteView file) {
  return offlineCeremony().AcceptOfflineVaultConfirmation(ctx, file);
}
// Gives back only a status; the package is fetched by a separate call to ExportOfflineVaultPackage
// with the offer's ID.
base::Status Service::ConfirmOfflineVaultHost(const base::Context& ctx, std::string_view offerID, bool codesMatch) {
  return offlineCeremony().ConfirmOfflineVaultHost(ctx, offerID, codesMatch);
}
base::Result<base::Bytes> Service::ExportOfflineVaultPackage(const base::Context& ctx, std::string_view offerID) {
  return offlineCeremony().ExportOfflineVaultPackage(ctx, offerID);
}
// partial is the caller's own storage and is handed on as it is, with no null check at this level.
base::Result<vaultprotocol::OfflinePackageResult> Service::ImportOfflineVaultPackage(
    const base::Context& ctx, base::ByteView file, bool acceptMerge, vaultprotocol::OfflinePackageResult* partial) {
  return offlineCeremony().ImportOfflineVaultPackage(ctx, file, acceptMerge, partial);
}
base::Result<servermode::VaultMergeSummary> Service::ImportOfflineVaultCompletion(const base::Context& ctx,
                                                                                  base::ByteView file) {
  return offlineCeremony().ImportOfflineVaultCompletion(ctx, file);
}

}  // namespace zelvane::library
