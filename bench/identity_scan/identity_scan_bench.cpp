// The executable identity scan (commit and version markers, 64 KiB chunks
// with a carry) of a 256 MiB file whose markers sit at its very end, so the
// whole file is read, beside the plainest way to find one marker: read the
// file in the same chunks and memmem each. The file is in the page cache
// (read once before); each is timed over one run. Goal: the scan takes at
// most 1.3 times as long.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hostservice/identity.h"

using namespace zelvane::hostservice;
using Clock = std::chrono::steady_clock;

namespace {
double readAndMemmem(const std::string& path, bool& found) {
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(kScanChunk + 64);
  const std::string marker = kBuildCommitMarker;
  found = false;
  std::size_t carry = 0;
  while (true) {
    const ssize_t n = ::read(fd, buf.data() + carry, kScanChunk);
    if (n <= 0) break;
    const std::size_t len = carry + static_cast<std::size_t>(n);
    if (::memmem(buf.data(), len, marker.data(), marker.size())) found = true;
    carry = std::min<std::size_t>(marker.size() - 1, len);
    std::memmove(buf.data(), buf.data() + len - carry, carry);
  }
  ::close(fd);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
}  // namespace

int main() {
  const std::string path = "/tmp/zelvane-identity-scan-bench.bin";
  const std::size_t size = 256u << 20;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
    for (std::size_t i = 0; i < size / block.size() - 1; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    std::string tail(block.size(), 'x');
    const std::string markers = std::string(kProductVersionMarker) + "0.38.1.0" + '\0' + kBuildCommitMarker +
                                "0123456789abcdef0123456789abcdef01234567";
    tail.replace(tail.size() - markers.size() - 1, markers.size(), markers);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  bool found = false;
  (void)readAndMemmem(path, found);  // warm the page cache
  const double plain = readAndMemmem(path, found);
  const auto t0 = Clock::now();
  const EmbeddedIdentity id = scanEmbeddedIdentity(path, static_cast<std::int64_t>(size));
  const double scan = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("identity scan of 256 MiB: %.1f ms (commit %s, version %s)\n", scan, id.commit.c_str(),
              id.productVersion.c_str());
  std::printf("read + memmem of 256 MiB: %.1f ms (found %d)\n", plain, found ? 1 : 0);
  std::printf("ratio %.2f (goal <= 1.30), load average %.2f %.2f %.2f\n", scan / plain, load[0], load[1], load[2]);
  std::remove(path.c_str());
  return id.commit.empty() || !found ? 1 : 0;
}
