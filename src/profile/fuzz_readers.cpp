// The readers of the profile record, the recovery file and the family
// credential on arbitrary bytes (the first byte picks the reader): no
// crash, no leak, no read outside the input.
//   0: record (184 bytes) then recovery file, through Recover
//   1: record (184 bytes) then password, through Unlock
//   2: family credential (104 bytes) then password, through UnlockFamily
#include <cstdlib>
#include <string>

#include "base/bytes.h"
#include "base/fuzz_support.h"
#include "profile/profile.h"

using namespace zelvane;
using namespace zelvane::profile;

namespace {

constexpr Params kFast{1, 32768, 1};
const std::string kPassword = "fuzz profile password";

// The lowest Argon2id cost a record may ask for. A record asking for more
// is not opened: every such try would cost the fuzzer a second or more and
// reach no code that the lowest cost does not.
bool cheapest(base::ByteView record, std::size_t timeOffset) {
  return base::GetLE32(record.data() + timeOffset) <= kFast.Time &&
         base::GetLE32(record.data() + timeOffset + 4) <= kFast.MemoryKiB &&
         record[timeOffset + 8] <= kFast.Parallelism;
}

void tryOpen(const base::Result<MasterKey>& key) { (void)key.ok(); }

std::string asText(base::ByteView b) { return std::string(base::AsString(b)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    auto created = Create(base::AsBytes(kPassword), kFast, nullptr);
    auto key = MasterKey::CopyOf(std::vector<std::uint8_t>(32, 0x11));
    auto family = CreateFamilyCredential(base::AsBytes(kPassword), kFast, nullptr, key);
    if (!created.ok() || !family.ok()) std::exit(1);
    const std::string record = asText(created->Record);
    return std::vector<base::FuzzSeed>{
        {"recover", base::FuzzSelect(0, record + asText(created->RecoveryFile.view()))},
        {"unlock", base::FuzzSelect(1, record + kPassword)},
        {"family", base::FuzzSelect(2, asText(*family) + kPassword)},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (in.size() < kRecordSize) {
        tryOpen(Recover(in, {}));
        break;
      }
      tryOpen(Recover(in.first(kRecordSize), in.subspan(kRecordSize)));
      break;
    }
    case 1: {
      if (in.size() < kRecordSize) {
        tryOpen(Unlock(in, base::AsBytes(kPassword)));
        break;
      }
      if (!cheapest(in, 32)) break;
      tryOpen(Unlock(in.first(kRecordSize), in.subspan(kRecordSize)));
      break;
    }
    case 2: {
      if (in.size() < kFamilyCredentialSize) {
        tryOpen(UnlockFamily(in, base::AsBytes(kPassword)));
        break;
      }
      if (!cheapest(in, 12)) break;
      tryOpen(UnlockFamily(in.first(kFamilyCredentialSize), in.subspan(kFamilyCredentialSize)));
      break;
    }
  }
  return 0;
}
