// Opening Secure Mode files with the vault key ring, and the list of ring
// keys the desktop user sees.
#include <map>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "library/keyring.h"
#include "library/service.h"
#include "library/vault_key_view.h"

namespace zelvane::library {

namespace {

constexpr std::string_view kSourceMarker = "marker";
constexpr std::string_view kSourceTrial = "trial";
constexpr std::string_view kRoleShownMain = "Main key";
constexpr std::string_view kRoleShownOlder = "Older key";

}  // namespace

void to_json(nlohmann::ordered_json& j, const VaultKeyView& v) {
  j = nlohmann::ordered_json::object();
  j["index"] = v.Index;
  j["role"] = v.Role;
  j["originName"] = v.OriginName;
  j["createdUnixMs"] = v.CreatedUnixMS;
  j["importedUnixMs"] = v.ImportedUnixMS;
  j["dependentAssets"] = v.DependentAssets;
  j["countState"] = v.CountState;
  j["retired"] = v.Retired;
  j["fastModeIndependent"] = v.FastModeIndependent;
}

void Service::setCatalogueHandle(std::shared_ptr<catalogue::Catalogue> c) {
  base::MutexLock hl(catalogueHandleMu);
  catalogueHandle = std::move(c);
}

base::Result<Service::openedProtected> Service::openProtectedWithKeyRing(const base::Context& ctx,
                                                                         const base::ReaderAt* reader,
                                                                         std::int64_t size,
                                                                         std::string_view assetID,
                                                                         keyRingPass* pass) {
  // Read once: every key of the ring is tried against these bytes.
  auto preamble = cryptofile::ReadPreamble(reader, size);
  if (!preamble.ok()) return preamble.error();
  const cryptofile::KeyIDInspection& inspected = preamble->NamedKey();

  // The copy's keys wipe themselves on every way out.
  std::vector<vaultMediaKey> own;
  if (!pass) own = vaultKeyRingCopy();
  const std::vector<vaultMediaKey>& ring = pass ? pass->ring : own;
  if (ring.empty()) return ErrNeedsKeyFromAnotherComputer;

  // The key the envelope names first, then the rest in ring order. Every
  // entry is compared, so the time taken does not tell which one matched.
  std::ptrdiff_t named = -1;
  if (inspected.Found) {
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const bool same = base::ConstantTimeEqual(ring[i].id, inspected.ID);
      if (same && named < 0) named = static_cast<std::ptrdiff_t>(i);
    }
  }
  std::vector<std::size_t> order;
  order.reserve(ring.size());
  if (named >= 0) order.push_back(static_cast<std::size_t>(named));
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (static_cast<std::ptrdiff_t>(i) != named) order.push_back(i);
  }

  base::Error lastAuthFailure;
  for (std::size_t attempt = 0; attempt < order.size(); ++attempt) {
    const vaultMediaKey& entry = ring[order[attempt]];
    auto opened = cryptofile::Open(*preamble, entry.key);
    if (!opened.ok()) {
      if (base::Is(opened.error(), cryptofile::ErrAuthenticationFailed)) {
        lastAuthFailure = opened.error();
        continue;
      }
      return opened.error();
    }
    const bool byMarker = attempt == 0 && named >= 0;
    openedProtected out{std::move(*opened), entry.idString,
                        std::string(byMarker ? kSourceMarker : kSourceTrial)};
    if (!assetID.empty()) {
      catalogue::AssetVaultKeyRecord link;
      link.AssetID = std::string(assetID);
      link.Private.Version = 1;
      link.Private.KeyID = entry.idString;
      link.Private.LastAuthenticatedUnixMS = clock->NowUnixMilli();
      link.Private.Source = out.source;
      if (pass) {
        base::MutexLock held(pass->linksMu);
        pass->links.push_back(std::move(link));
      } else {
        // The caller may hold no mu, so a lock could be closing the
        // catalogue right now: the write holds the lock of the published
        // handle, which lock() withdraws before it closes the catalogue, and
        // is skipped once it is gone. The link is bookkeeping: its failure
        // never fails the open, and the caller's cancellation does not cut
        // it short.
        base::MutexLock hl(catalogueHandleMu);
        if (catalogueHandle) (void)catalogueHandle->PutAssetVaultKey(base::WithoutCancel(ctx), std::move(link));
      }
    }
    return out;
  }
  if (inspected.Found && named < 0) return ErrNeedsKeyFromAnotherComputer;
  return lastAuthFailure;
}

base::Result<std::vector<VaultKeyView>> Service::ListVaultKeys(const base::Context& ctx) {
  base::MutexLock held(mu);
  // Its counts cover items the Family Library must not see.
  ZV_TRY(requireFullScopeLocked());
  // The records' keys wipe themselves on every way out.
  auto records = catalogue->ListVaultKeys(ctx);
  if (!records.ok()) return records.error();
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();

  std::map<std::string, std::int64_t, std::less<>> dependents;
  for (const catalogue::Asset& a : *assets) {
    if (a.Private.ProtectionMode == "fast") continue;
    auto link = catalogue->GetAssetVaultKey(ctx, a.ID);
    if (!link.ok()) continue;
    ++dependents[link->Private.KeyID];
  }

  return vaultKeyViews(*records, dependents, "current");
}

std::vector<VaultKeyView> vaultKeyViews(const std::vector<catalogue::VaultKeyRecord>& records,
                                        const std::map<std::string, std::int64_t, std::less<>>& dependents,
                                        std::string_view countState,
                                        const std::set<std::string, std::less<>>& fastDependent) {
  std::vector<VaultKeyView> out;
  out.reserve(records.size());
  int older = 0;
  for (const catalogue::VaultKeyRecord& r : records) {
    VaultKeyView v;
    const bool counted = r.Role == catalogue::kVaultRoleLegacy || r.Role == catalogue::kVaultRoleRetired;
    v.Index = counted ? older++ : -1;
    v.Role = std::string(r.Role == catalogue::kVaultRoleVault ? kRoleShownMain : kRoleShownOlder);
    v.OriginName = r.Private.OriginName;
    v.CreatedUnixMS = r.CreatedUnixMS;
    v.ImportedUnixMS = r.Private.ImportedUnixMS;
    if (auto it = dependents.find(r.ID); it != dependents.end()) v.DependentAssets = it->second;
    v.CountState = std::string(countState);
    v.Retired = r.Role == catalogue::kVaultRoleRetired;
    v.FastModeIndependent = !fastDependent.contains(r.ID);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zelvane::library
