// The acceptance of a resolved DNS-SD entry on arbitrary TXT strings and
// names: nothing may crash, and an accepted entry always has the fields the
// rules promise. The input is split at zero bytes: the full name, the host
// name, then the TXT strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "discovery/dnssd.h"
#include "servermode/friendly_name.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    using namespace std::string_literals;
    return std::vector<zelvane::base::FuzzSeed>{
        {"valid", "Lounge._zelvane._tcp.local.\0den-pc.local.\0id=00112233445566778899aabbccddeeff\0api=1\0"
                  "tls=spki-sha256\0mode=direct-play"s},
        {"repeated-key", "Lounge\0h\0id=00112233445566778899aabbccddeeff\0api=1\0api=1\0mode=direct-play"s},
        {"five", "x\0h\0id=00112233445566778899AABBCCDDEEFF\0api=1\0tls=spki-sha256\0mode=direct-play\0a=b"s},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane;
  std::vector<std::string> parts;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t z = rest.find('\0');
    parts.emplace_back(rest.substr(0, z));
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  mdns::ServiceEntry e;
  e.fullName = parts[0];
  e.host = parts.size() > 1 ? parts[1] : "";
  e.address = {192, 168, 1, 10};
  e.port = 8443;
  if (parts.size() > 2) e.txt.assign(parts.begin() + 2, parts.end());
  auto s = discovery::parseDiscoveryEntry(&e, base::WallTime{});
  if (!s) return 0;
  if (s->ServerID.size() != 32 || s->FriendlyName.empty() || servermode::CleanFriendlyName(s->FriendlyName) != s->FriendlyName ||
      s->Host.size() > 253 || s->Addresses.size() != 1 || s->APIMajor != 1) {
    std::abort();
  }
  return 0;
}
