// A small program for the staging tests: a shell script carrying the
// version and commit markers, signed at test time with the build's own
// signer, and places whose program-data folder lies in the test's folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hostservice/identity.h"
#include "hostservice/places.h"
#include "hostservice/test_support.h"
#include "servermode/build_info.h"

#ifndef ZELVANE_TEST_SIGNING_KEY
#error "the build's signing key names the tests' signer"
#endif

extern "C" const char zelvane_release_trust_anchor[];

namespace zelvane::hostservice::testing {

// The build's own anchor, whatever an earlier test left in its place.
inline void useBuildTrustAnchor() { setSignatureTrustAnchorForTesting(zelvane_release_trust_anchor); }

// Signs path as the build signs its programs.
inline bool signLikeTheBuild(const std::string& path) {
  const std::string cmd = "openssl dgst -sha256 -sign '" + std::string(ZELVANE_TEST_SIGNING_KEY) + "' -out '" + path +
                          ".der' '" + path + "' && { cat '" + ZELVANE_TEST_SIGNING_CERT +
                          "'; echo '-----BEGIN ZELVANE SIGNATURE-----'; openssl base64 -in '" + path +
                          ".der'; echo '-----END ZELVANE SIGNATURE-----'; } > '" + path + ".sig' && rm -f '" + path +
                          ".der'";
  return std::system(cmd.c_str()) == 0;
}

// A program of the given version carrying this build's commit, padded to
// size bytes, signed.
inline bool writeSignedProgram(const std::string& path, const std::string& version, std::size_t size = 0,
                               const std::string& body = "exit 0\n") {
  std::string commit = servermode::BuildCommit();
  if (commit.size() != 40) commit = std::string(40, 'a');
  std::string text = "#!/bin/sh\n# ZELVANE_PRODUCT_VERSION=" + version + "\n# ZELVANE_BUILD_COMMIT=" + commit + "\n" + body;
  if (text.size() < size) text += "#" + std::string(size - text.size() - 1, 'x');
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), 0755);
  return signLikeTheBuild(path);
}

// Places in dir with the program-data folder "varlib/zelvane", made root's
// 0755 down to "varlib".
inline HostPlaces stagePlacesIn(const TempDir& dir) {
  useBuildTrustAnchor();
  HostPlaces p = placesIn(dir.path);
  ::chmod(dir.path.c_str(), 0755);
  ::mkdir(dir.sub("varlib").c_str(), 0755);
  ::chmod(dir.sub("varlib").c_str(), 0755);
  p.programDataDir = dir.sub("varlib/zelvane");
  p.bootstrapDir = dir.sub("varlib");
  p.polkitActionsDir = dir.sub("polkit/actions");
  p.sealPublicKey = dir.sub("varlib/zelvane/host.pub");
  p.sealPrivateKey = dir.sub("varlib/zelvane/host/host-seal.key");
  p.loginDefs = dir.sub("login.defs");
  std::ofstream(p.loginDefs) << "# test\nSYS_UID_MIN 0\nSYS_UID_MAX 65534\n";
  return p;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace zelvane::hostservice::testing
