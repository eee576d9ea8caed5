// The vault routes' records, read from arbitrary text: nothing may crash,
// and a record that reads writes back to text that reads again.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "servermode/vault_records.h"

// The four seeds are valid records for the bind, status, authenticate and merge readers. The merge
// seed has null byte fields and a false acceptMerge, so mutations also start from a declined
// merge.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"bind", R"({"offerId":"o","joiner":{"deviceId":"d","friendlyName":"n","spkiDer":"AQ==","ecdhPublicKey":"Ag==","spkiFingerprint":"F"}})"},
        {"status", R"({"state":"compare","hostConfirmed":true,"expiresUnixMs":5,"peerName":"p"})"},
        {"authenticate", R"({"offerId":"o","transcriptHash":"AA==","joinerAssetCount":1,"joinerKeyCount":2,"password":"x"})"},
        {"merge", R"({"offerId":"o","transcriptHash":null,"protectedRing":null,"acceptMerge":false})"},
    };
  });
  return 0;
}

// The same bytes go to each reader in turn, so one mutated input can exercise several record
// types.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  // The view carries its own length, so embedded zero bytes reach the readers and an empty input
  // is an empty text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    VaultBindRequest v;
    if (readVaultRecord(text, readVaultBindRequest, v)) {
      SecretText t;
      writeVaultBindRequest(t, v);
      VaultBindRequest again;
      // A trap makes the fuzzer report the input as a crash. This pair checks only that the
      // written text reads again.
      if (!readVaultRecord(t.text(), readVaultBindRequest, again)) __builtin_trap();
    }
  }
  {
    VaultCeremonyStatus v;
    if (readVaultRecord(text, readVaultCeremonyStatus, v)) {
      SecretText t;
      writeVaultCeremonyStatus(t, v);
      VaultCeremonyStatus again;
      // Status records must also compare equal after the round trip, so a field lost or altered by
      // the writer is caught.
      if (!readVaultRecord(t.text(), readVaultCeremonyStatus, again) || !(again == v)) __builtin_trap();
    }
  }
  // From here on the records are only read, so the result is ignored and just a crash counts.
  VaultOfferPublic offer;
  (void)readVaultRecord(text, readVaultOfferPublic, offer);
  VaultBindResponse bind;
  (void)readVaultRecord(text, readVaultBindResponse, bind);
  VaultConfirmRequest confirm;
  (void)readVaultRecord(text, readVaultConfirmRequest, confirm);
  VaultProofRequest proof;
  (void)readVaultRecord(text, readVaultProofRequest, proof);
  VaultAuthenticateHTTP auth;
  (void)readVaultRecord(text, readVaultAuthenticateHTTP, auth);
  VaultMergeSummary summary;
  (void)readVaultRecord(text, readVaultMergeSummary, summary);
  VaultMergeRequest merge;
  (void)readVaultRecord(text, readVaultMergeRequest, merge);
  VaultMergeResponse mergeAnswer;
  (void)readVaultRecord(text, readVaultMergeResponse, mergeAnswer);
  return 0;
}
