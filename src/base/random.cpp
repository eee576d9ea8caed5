/*
 * Draws random bytes from the kernel and reports failure as a Status. NewRandomID goes through
 * ReadRandom with a null source, which selects the one shared reader.
 */
#include "base/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"

namespace zelvane::base {
namespace {
class SystemRandomReader final : public Reader {
public:
  IOResult Read(MutableByteView buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      // getrandom may deliver fewer bytes than asked, so done moves the target forward until buf
      // is full; a call interrupted by a signal is simply repeated.
      ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
      if (n < 0 && errno == EINTR) continue;
      // done tells the caller how many bytes were filled before the failure.
      if (n < 0) return {done, SyscallErr("getrandom", errno)};
      done += static_cast<std::size_t>(n);
    }
    return {done, Error()};
  }
};
}  // namespace

Reader& SystemRandom() {
  static SystemRandomReader reader;
  return reader;
}

Status ReadRandom(Reader* src, MutableByteView buf) {
  IOResult r = ReadFull(src ? *src : SystemRandom(), buf);
  if (r.err) return r.err;
  return Ok();
}

std::string NewRandomID() {
  std::array<std::uint8_t, 16> raw{};
  Status st = ReadRandom(nullptr, raw);
  if (!st.ok()) {
    // No id may ever come from a partial read: stop at once.
    std::fprintf(stderr, "cryptographic random source unavailable: %s\n", st.error().Text().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return HexEncode(raw);
}

}  // namespace zelvane::base
