// normaliseAddress on any text, with a resolver that answers from the
// input's own bytes and never reaches a name server.
#include <cstdint>
#include <string>

#include "base/fuzz_support.h"
#include "remoteclient/address.h"

using namespace zelvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    return std::vector<base::FuzzSeed>{{"ip", "192.168.1.20"},          {"url", "https://10.0.0.2:8443/"},
                                       {"v6", "[::ffff:10.0.0.9]:5"},   {"name", "lounge.test:9000"},
                                       {"user", "https://u@10.0.0.1"},  {"bad", "http://[::1"}};
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  remoteclient::Resolver resolver = [&](const base::Context&, const std::string& host)
      -> base::Result<std::vector<std::string>> {
    if (host.size() % 3 == 0) return base::NewError("no such host");
    return std::vector<std::string>{"8.8.8.8", host.size() % 2 == 0 ? "10.1.2.3" : "::ffff:192.168.0.1"};
  };
  auto r = remoteclient::normaliseAddress(base::Context(), text, resolver);
  if (r.ok()) {
    // What it gives always names a private or loopback IPv4 dial address.
    const auto colon = r->DialAddress.rfind(':');
    if (!remoteclient::privateOrLoopbackIPv4(r->DialAddress.substr(0, colon), nullptr)) __builtin_trap();
    if (r->BaseURL.rfind("https://", 0) != 0) __builtin_trap();
  }
  return 0;
}
