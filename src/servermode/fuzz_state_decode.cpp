// The state file's decoder and rules on arbitrary text: nothing may crash,
// and whatever decodes must encode and decode to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fuzz_support.h"
#include "servermode/state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A whole state as the store writes it (a fresh identity), and the empty
  // record.
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    using namespace zelvane;
    std::vector<base::FuzzSeed> seeds{{"empty-record", "{}"}};
    servermode::PersistedState state;
    state.Version = 1;
    if (auto id = servermode::newServerIdentity("Fuzz Zelvane", nullptr, base::SystemClock()); id.ok()) {
      state.Server = std::move(*id);
    }
    const auto text = servermode::encodeState(state);
    seeds.push_back({"fresh-state", std::string(reinterpret_cast<const char*>(text.data()), text.size())});
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  auto state = decodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state.ok()) return 0;
  (void)validateState(*state);
  auto text = encodeState(*state);
  auto again = decodeState(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!again.ok() || !(*again == *state)) std::abort();
  return 0;
}
