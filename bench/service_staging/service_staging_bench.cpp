// Staging a 200 MiB program signed as the build signs (its markers at the
// end, so every read covers the whole file) into a fresh stage, beside the
// plainest way to copy and hash it: cp, then the same flushes to disk as
// staging makes (the copy and its folder, with sync), then openssl dgst
// -sha256 of the copy. The file is in the page cache; median of three runs
// each, in one run of the program. Goal: staging takes at most 1.5 times as long. Needs
// root (the stage is root's).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hostservice/places.h"
#include "hostservice/staging.h"
#include "servermode/build_info.h"

using namespace zelvane;
using namespace zelvane::hostservice;
using Clock = std::chrono::steady_clock;

namespace {
double ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root: the stage is root's\n");
    return 2;
  }
  const std::string dir = "/tmp/zelvane-staging-bench-" + std::to_string(::getpid());
  sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "/varlib' '" + dir + "/build' && chmod 0755 '" + dir + "' '" + dir +
     "/varlib' '" + dir + "/build'");
  HostPlaces p;
  p.programDataDir = dir + "/varlib/zelvane";
  p.bootstrapDir = dir + "/varlib";
  SetPlacesForTesting(p);
  const std::string source = dir + "/build/zelvane";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
    out << "#!/bin/sh\nexit 0\n";
    for (int i = 0; i < 199; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    std::string commit = servermode::BuildCommit();
    if (commit.size() != 40) commit = std::string(40, 'a');
    out << "ZELVANE_PRODUCT_VERSION=0.38.1.0" << '\0' << "ZELVANE_BUILD_COMMIT=" << commit << '\0';
    out.write(block.data(), static_cast<std::streamsize>(block.size() - 100));
  }
  ::chmod(source.c_str(), 0755);
  const std::string key = ZELVANE_TEST_SIGNING_KEY, cert = ZELVANE_TEST_SIGNING_CERT;
  if (sh("openssl dgst -sha256 -sign '" + key + "' -out '" + source + ".der' '" + source + "' && { cat '" + cert +
         "'; echo '-----BEGIN ZELVANE SIGNATURE-----'; openssl base64 -in '" + source +
         ".der'; echo '-----END ZELVANE SIGNATURE-----'; } > '" + source + ".sig'") != 0) {
    return 2;
  }
  sh("cat '" + source + "' > /dev/null");
  std::vector<double> ours, plain;
  for (int i = 0; i < 3; ++i) {
    (void)removeServiceStage();
    auto t0 = Clock::now();
    StageOutcome out = stageCurrentServiceExecutable(source);
    ours.push_back(ms(t0));
    if (out.err || !out.result.CopyRequired) {
      std::fprintf(stderr, "staging failed: %s\n", out.err.Text().c_str());
      return 1;
    }
    sh("rm -f '" + dir + "/copy'");
    t0 = Clock::now();
    sh("cp '" + source + "' '" + dir + "/copy' && sync '" + dir + "/copy' '" + dir + "' && openssl dgst -sha256 '" +
       dir + "/copy' > /dev/null");
    plain.push_back(ms(t0));
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("staging 200 MiB: %.1f ms (median of 3)\n", median(ours));
  std::printf("cp + sync + openssl dgst -sha256: %.1f ms (median of 3)\n", median(plain));
  std::printf("ratio %.2f (goal <= 1.50), load average %.2f %.2f %.2f\n", median(ours) / median(plain), load[0], load[1],
              load[2]);
  (void)removeServiceStage();
  sh("rm -rf '" + dir + "'");
  return 0;
}
