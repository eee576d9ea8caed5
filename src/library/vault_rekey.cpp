// The vault re-key: a fresh Main key replaces the current one, which stays
// in the ring as an Older key until its files are converted. Allowed only
// while no other library of the Shared Vault holds this library's keys. The
// work is two journalled steps, prepare (the new key added as "pending",
// then the transaction record) and activate (the roles switched, then the
// record marked), each under the main lock on its own.
#include "library/vault_rekey.h"

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/gojson.h"
#include "base/random.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "cryptofile/key.h"
#include "servermode/controller.h"
#include "servermode/errors.h"
#include "library/service.h"

namespace zelvane::library {

namespace {

// Checks the caller and the device list, then drives a re-key through settling, preparing and
// activating. Two stored things carry its progress: a ring record whose role goes from pending to
// Main, and a transaction record that holds the key's id. The ring record names its transaction
// and the payload names its key, so either can be matched to the other after a stop. The ring is
// written before the transaction in both steps, and settling relies on that order. Each step takes
// the main lock itself, reads the ring afresh and reloads the service's key ring after its writes.
constexpr std::string_view kRekeyKind = "vault-rekey";
constexpr std::string_view kStepPrepared = "prepared";
constexpr std::string_view kStepActivated = "activated";

// The transaction's payload ("retainedDevices", "excludedDevices",
// "pendingKeyId", "prepared", "activated"); empty lists are null.
struct rekeyPayload {
  std::vector<std::string> retainedDevices;
  std::vector<std::string> excludedDevices;
  // The hex id derived from the new key, not the key: the bytes stay in the ring record alone.
  std::string pendingKeyID;
  bool prepared = false;
  // Kept for the record. Activation does not consult it and judges by the key's role in the ring
  // whether the switch has already happened.
  bool activated = false;
};

nlohmann::ordered_json namesOrNull(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  return names;
}

base::Result<std::string> encodePayload(const rekeyPayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["retainedDevices"] = namesOrNull(p.retainedDevices);
  j["excludedDevices"] = namesOrNull(p.excludedDevices);
  j["pendingKeyId"] = p.pendingKeyID;
  j["prepared"] = p.prepared;
  j["activated"] = p.activated;
  return base::EncodeGoJSON(j);
}

// A missing or null list reads as empty, which mirrors how namesOrNull writes one. On false, out
// may already hold the names before the bad element, so the caller must drop it.
bool readNames(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& name : *it) {
    if (!name.is_string()) return false;
    out.push_back(name.get<std::string>());
  }
  return true;
}

// Handles bool and string fields only. A missing or null field leaves out at its default, so a
// payload without "prepared" decodes well but is refused by activateVaultRekey.
template <class T>
bool readField(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->get<T>();
  return true;
}

base::Result<rekeyPayload> decodePayload(const std::string& text) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return catalogue::ErrInvalidRecord;
  rekeyPayload p;
  if (!readNames(j, "retainedDevices", p.retainedDevices) || !readNames(j, "excludedDevices", p.excludedDevices) ||
      !readField(j, "pendingKeyId", p.pendingKeyID) || !readField(j, "prepared", p.prepared) ||
      !readField(j, "activated", p.activated)) {
    return catalogue::ErrInvalidRecord;
  }
  return p;
}

// Wipes a text on every way out of the scope that made it.
struct wipedText {
  std::string text;
  ~wipedText() { base::Wipe(text); }
};

// Does not drop empty lists itself; to_json below tests for that first, so the status leaves the
// field out where the stored payload would hold null.
nlohmann::ordered_json namesOrNothing(const std::vector<std::string>& names) { return names; }

}  // namespace

void to_json(nlohmann::ordered_json& j, const VaultRekeyStatus& s) {
  j = nlohmann::ordered_json::object();
  if (!s.TransactionID.empty()) j["transactionId"] = s.TransactionID;
  j["state"] = s.State;
  if (!s.RetainedDevices.empty()) j["retainedDevices"] = namesOrNothing(s.RetainedDevices);
  if (!s.ExcludedDevices.empty()) j["excludedDevices"] = namesOrNothing(s.ExcludedDevices);
  if (!s.BlockingDevices.empty()) j["blockingDevices"] = namesOrNothing(s.BlockingDevices);
  j["recoveryValid"] = s.RecoveryValid;
}

// Returns a status, not an error, when another device stands in the way: nothing has been written
// by then and the status has no transaction id. Otherwise it returns after activation, with the
// files still to be converted.
base::Result<VaultRekeyStatus> Service::StartVaultRekey(const base::Context& ctx, std::string_view password) {
  // Before the password is looked at, so a Family session cannot use this
  // to try Full passwords.
  if (sessionScope() == kScopeFamily) return ErrFullScopeRequired;
  {
    base::SecretBuffer pw = base::SecretBuffer::CopyOf(base::AsBytes(password));
    auto scope = AuthenticateLibraryScope(ctx, pw.view(), securityEpoch.load());
    // A password that opens a lesser scope gets the same answer as a wrong one.
    if (!scope.ok() || *scope != kScopeFull) return servermode::ErrAuthenticationFailed;
  }

  auto devices = ListVaultDevices(ctx);
  if (!devices.ok()) return devices.error();
  VaultRekeyStatus status;
  // Every device not removed is retained, this one included, and a retained device other than this
  // one blocks. With this device, one removed and one in some other state, the lists hold two
  // retained, one excluded and one blocking.
  for (const VaultDeviceView& d : *devices) {
    if (d.State == "removed") {
      status.ExcludedDevices.push_back(d.FriendlyName);
      continue;
    }
    status.RetainedDevices.push_back(d.FriendlyName);
    if (d.State != "this_device") status.BlockingDevices.push_back(d.FriendlyName);
  }
  if (!status.BlockingDevices.empty()) {
    status.State = std::string(kRekeyWaitingForDevice);
    status.RecoveryValid = true;
    return status;
  }

  // A re-key cut short by a crash or a failure is finished or cleared
  // first, so it never blocks this one.
  auto interrupted = settleInterruptedRekey(ctx);
  if (!interrupted.ok()) return interrupted.error();
  std::string transactionID = std::move(*interrupted);
  // A returned id means the earlier key is already prepared, so it is activated and no second key
  // is made. The stored payload then keeps the device lists of that earlier prepare, while the
  // status shows today's.
  if (!transactionID.empty()) {
    ZV_TRY(activateVaultRekey(ctx, transactionID));
  } else {
    transactionID = catalogue::NewID();
    cryptofile::Key key;
    ZV_TRY(base::ReadRandom(nullptr, base::MutableByteView(key.data(), key.size())));
    ZV_TRY(prepareVaultRekey(ctx, transactionID, status.RetainedDevices, key, status.ExcludedDevices));
    ZV_TRY(activateVaultRekey(ctx, transactionID));
  }
  status.TransactionID = std::move(transactionID);
  status.State = std::string(kRekeyConvertingFiles);
  status.RecoveryValid = true;
  return status;
}

// Gives the id of a transaction ready to activate, or an empty string when the caller should
// prepare anew. Clears a pending key left without a transaction on the way.
base::Result<std::string> Service::settleInterruptedRekey(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue || sessionLocked.load()) return ErrProfileLocked;
  auto records = catalogue->ListVaultKeys(ctx);
  if (!records.ok()) return records.error();
  // The size serves as "none found", since no index can reach it.
  std::size_t pending = records->size();
  for (std::size_t i = 0; i < records->size(); ++i) {
    if ((*records)[i].Role == catalogue::kVaultRolePending) {
      pending = i;
      break;
    }
  }
  if (pending == records->size()) {
    catalogue::clearVaultKeyRecords(*records);
    return std::string();
  }
  const std::string transactionID = (*records)[pending].Private.RekeyTransaction;
  if (catalogue::validVaultKeyID(transactionID)) {
    auto tx = catalogue->GetVaultTransaction(ctx, transactionID);
    if (tx.ok()) {
      catalogue::clearVaultKeyRecords(*records);
      // Prepared in full: the next step is its activation. Anything else
      // is left to the prepare step, which refuses it.
      if (tx->Kind == kRekeyKind && tx->State == kStepPrepared) return transactionID;
      return std::string();
    }
    // Only a definite "not found" shows that the transaction was never written. After any other
    // failure the key must stay, as a prepared transaction may still refer to it.
    if (!base::Is(tx.error(), catalogue::ErrNotFound)) {
      catalogue::clearVaultKeyRecords(*records);
      return tx.error();
    }
  }
  // The key was written but its transaction never was. Nothing is wrapped
  // under a pending key (only the "vault" key wraps files), so it goes.
  std::vector<catalogue::VaultKeyRecord> kept;
  // From a Main, an Older, a retired and the pending record, the first two are kept.
  for (std::size_t i = 0; i < records->size(); ++i) {
    catalogue::VaultKeyRecord& r = (*records)[i];
    if (i == pending || r.Role == catalogue::kVaultRoleRetired) continue;
    kept.push_back(std::move(r));
  }
  catalogue::clearVaultKeyRecords(*records);
  // The result is held back until the kept keys are cleared, so a failed write does not leave them
  // in memory.
  base::Status replaced = catalogue->ReplaceVaultKeys(ctx, kept);
  catalogue::clearVaultKeyRecords(kept);
  ZV_TRY(replaced);
  cryptofile::Key current = cryptofile::Key::CopyOf(mediaKey.view());
  ZV_TRY(loadVaultKeyRing(ctx, current));
  return std::string();
}

// Writes the key first because settleInterruptedRekey starts from a pending key. A stop between
// the two writes leaves a key whose transaction is not found, which it removes; a transaction
// written first would leave nothing for it to find.
base::Status Service::prepareVaultRekey(const base::Context& ctx, std::string_view transactionID,
                                        const std::vector<std::string>& retained, const cryptofile::Key& key,
                                        const std::vector<std::string>& excluded) {
  if (transactionID.size() != 32 || key.IsZero()) return catalogue::ErrInvalidRecord;
  // Read before mu (the Controller's lock comes first); its failure counts
  // only where the identity is needed, after the ring's own checks.
  auto identity = vaultIdentity();
  base::MutexLock held(mu);
  if (!catalogue || sessionLocked.load()) return ErrProfileLocked;
  auto records = catalogue->ListVaultKeys(ctx);
  if (!records.ok()) return records.error();
  // Holds a reference, so it must be declared after the records it clears, to run before they are
  // destroyed.
  struct wipeOnExit {
    std::vector<catalogue::VaultKeyRecord>& r;
    ~wipeOnExit() { catalogue::clearVaultKeyRecords(r); }
  } wipe{*records};
  // Derived from the key's bytes, so the same key yields the same id, which is how a repeated
  // prepare is recognised below.
  const std::string newID = base::HexEncode(cryptofile::DeriveKeyID(key));

  // At most one key may be pending: one from another transaction, or with another id, stops this
  // prepare before any write.
  for (const catalogue::VaultKeyRecord& r : *records) {
    if (r.Role != catalogue::kVaultRolePending) continue;
    // Repeating a prepare is harmless.
    if (r.Private.RekeyTransaction == transactionID && r.ID == newID) return base::Ok();
    return ErrRekeyAlreadyPrepared;
  }
  // The new key needs a place of its own, so the ring must be at least one short of the limit.
  if (records->size() >= catalogue::kMaxVaultKeys) return ErrKeyRingFull;
  if (!identity.ok()) return identity.error();

  const std::int64_t now = clock->NowUnixMilli();
  // The catalogue's whole-ring write takes the live roles only; retired
  // records hold no key and go with the replace.
  std::vector<catalogue::VaultKeyRecord> ring;
  for (catalogue::VaultKeyRecord& r : *records) {
    if (r.Role != catalogue::kVaultRoleRetired) ring.push_back(std::move(r));
  }
  catalogue::VaultKeyRecord added;
  added.ID = newID;
  added.Role = std::string(catalogue::kVaultRolePending);
  added.CreatedUnixMS = now;
  added.Private.Version = 1;
  added.Private.Key = key.Clone();
  added.Private.OriginDeviceID = identity->DeviceID;
  added.Private.OriginName = identity->FriendlyName;
  added.Private.ImportedUnixMS = now;
  added.Private.RekeyTransaction = std::string(transactionID);
  ring.push_back(std::move(added));
  // The keys were moved out of the first list, so its guard no longer covers them and this list
  // needs its own.
  wipeOnExit wipeRing{ring};
  ZV_TRY(catalogue->ReplaceVaultKeys(ctx, ring));
  if (rekeyStep) rekeyStep("prepare_keys_written");

  rekeyPayload payload;
  payload.retainedDevices = retained;
  payload.excludedDevices = excluded;
  payload.pendingKeyID = newID;
  payload.prepared = true;
  auto encoded = encodePayload(payload);
  if (!encoded.ok()) return encoded.error();
  wipedText text{std::move(*encoded)};
  catalogue::VaultTransactionRecord tx;
  tx.ID = std::string(transactionID);
  tx.MetadataVersion = 1;
  tx.Kind = std::string(kRekeyKind);
  tx.State = std::string(kStepPrepared);
  tx.Private.Version = 1;
  tx.Private.Step = std::string(kStepPrepared);
  tx.Private.Payload = base::SecretBuffer::CopyOf(base::AsBytes(text.text));
  base::Status stored = catalogue->PutVaultTransaction(ctx, std::move(tx));
  ZV_TRY(stored);
  if (rekeyStep) rekeyStep("prepare_transaction_written");

  cryptofile::Key current = cryptofile::Key::CopyOf(mediaKey.view());
  return loadVaultKeyRing(ctx, current);
}

// Can be run again with the same id: once the key has the Main role, the ring is left alone and
// only the transaction record is written again.
base::Status Service::activateVaultRekey(const base::Context& ctx, std::string_view transactionID) {
  base::MutexLock held(mu);
  if (!catalogue || sessionLocked.load()) return ErrProfileLocked;
  auto records = catalogue->ListVaultKeys(ctx);
  if (!records.ok()) return records.error();
  struct wipeOnExit {
    std::vector<catalogue::VaultKeyRecord>& r;
    ~wipeOnExit() { catalogue::clearVaultKeyRecords(r); }
  } wipe{*records};
  auto tx = catalogue->GetVaultTransaction(ctx, transactionID);
  if (!tx.ok()) return tx.error();
  wipedText stored{std::string(reinterpret_cast<const char*>(tx->Private.Payload.data()), tx->Private.Payload.size())};
  auto payload = decodePayload(stored.text);
  if (!payload.ok() || !payload->prepared || payload->pendingKeyID.empty()) return catalogue::ErrInvalidRecord;

  bool switched = false, activatedBefore = false;
  for (catalogue::VaultKeyRecord& r : *records) {
    if (r.ID != payload->pendingKeyID) continue;
    // The transaction must match as well as the key id, so one re-key cannot activate a key
    // prepared by another.
    if (r.Role == catalogue::kVaultRolePending && r.Private.RekeyTransaction == transactionID) {
      r.Role = std::string(catalogue::kVaultRoleVault);
      r.Private.RekeyTransaction.clear();
      switched = true;
    } else if (r.Role == catalogue::kVaultRoleVault) {
      activatedBefore = true;
    }
  }
  // The payload's key is neither pending for this transaction nor Main, so there is nothing to
  // switch and the record stays as it was.
  if (!switched && !activatedBefore) return catalogue::ErrNotFound;
  if (switched) {
    std::vector<catalogue::VaultKeyRecord> ring;
    for (catalogue::VaultKeyRecord& r : *records) {
      if (r.Role == catalogue::kVaultRoleRetired) continue;
      // Two records have the Main role here, the old key and the one just switched; the id tells
      // them apart and the old one becomes Older. Both changes go out in one ring write, so the
      // catalogue is never handed a ring with two Main keys or none.
      if (r.Role == catalogue::kVaultRoleVault && r.ID != payload->pendingKeyID) {
        r.Role = std::string(catalogue::kVaultRoleLegacy);
      }
      ring.push_back(std::move(r));
    }
    wipeOnExit wipeRing{ring};
    ZV_TRY(catalogue->ReplaceVaultKeys(ctx, ring));
    if (rekeyStep) rekeyStep("activate_keys_written");
  }

  // Only this flag changes; the device lists and key id from the prepare are written back as they
  // were read.
  payload->activated = true;
  auto encoded = encodePayload(*payload);
  if (!encoded.ok()) return encoded.error();
  wipedText text{std::move(*encoded)};
  tx->State = std::string(kStepActivated);
  tx->Private.Step = std::string(kStepActivated);
  tx->Private.Payload = base::SecretBuffer::CopyOf(base::AsBytes(text.text));
  base::Status put = catalogue->PutVaultTransaction(ctx, std::move(*tx));
  ZV_TRY(put);
  if (rekeyStep) rekeyStep("activate_transaction_written");

  // This method has not touched mediaKey, which still holds the value from before the switch; the
  // new roles reach the service through this reload from the catalogue.
  cryptofile::Key current = cryptofile::Key::CopyOf(mediaKey.view());
  return loadVaultKeyRing(ctx, current);
}

}  // namespace zelvane::library
