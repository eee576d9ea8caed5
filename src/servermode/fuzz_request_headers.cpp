// The request headers the gate and the session check parse: Host, Origin,
// Authorization and Cookie, one per line of the input. Nothing may crash;
// a credential taken from a bearer header is exactly 64 characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "servermode/api.h"

// Builds a request from up to five input lines and runs the host, browser mutation, cookie and
// credential checks on it. The lines are, in order, Host, Origin, Authorization, Cookie and the
// CSRF header. Only the credential's length is asserted; the other results are dropped.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    // The last line of the browser seed is the same 64 characters that validBrowserMutation is
    // given below.
    return std::vector<zelvane::base::FuzzSeed>{
        {"browser", "zelvane-test.local.:43721\nhttps://Zelvane-Test.local.:43721\n\n__Host-zelvane_session=\"" +
                        std::string(64, 'a') + "\"; other=1\n" + std::string(64, 'c')},
        {"bearer", "[::ffff:127.0.0.1]:43721\nhttps://x\nBearer " + std::string(64, 'b') + "\n\n"},
        {"loopback", "localhost:43721\n\n\n\n"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (lines.size() < 5) {
    const auto nl = in.find('\n');
    lines.emplace_back(in.substr(0, nl));
    // This must come before the next step: npos + 1 wraps to 0, so nothing would be removed and
    // the last line would be repeated.
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  // Pads short input, so that the indexes 0 to 4 below exist.
  lines.resize(5);
  zelvane::httpserver::Request r;
  r.Host = lines[0];
  // An empty line leaves its header out instead of setting it empty.
  if (!lines[1].empty()) r.Header.Set("Origin", lines[1]);
  if (!lines[2].empty()) r.Header.Set("Authorization", lines[2]);
  if (!lines[3].empty()) r.Header.Set("Cookie", lines[3]);
  if (!lines[4].empty()) r.Header.Set(kCSRFHeader, lines[4]);
  zelvane::httpserver::Endpoint loop;
  loop.Address = {127, 0, 0, 1};
  zelvane::httpserver::Endpoint v6;
  v6.IPv6 = true;
  v6.Address[15] = 1;
  (void)validRequestHost(r, loop, 43721, "Zelvane-Test.");
  (void)validRequestHost(r, v6, 43721, "");
  (void)validBrowserMutation(r, std::string(64, 'c'));
  (void)validBrowserMutation(r, "");
  (void)cookieValue(r, kTrustCookie);
  const RequestCredential c = requestCredential(r);
  // Cookie credentials and an empty token are exempt from the length check.
  if (!c.Cookie && !c.Token.empty() && c.Token.size() != 64) {
    zelvane::base::FuzzFail("fuzz_request_headers", "a bearer token of another length");
  }
  return 0;
}
