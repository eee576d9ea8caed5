// The state file's decoder and rules on arbitrary text: nothing may crash,
// and whatever decodes must encode and decode to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "servermode/state.h"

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
