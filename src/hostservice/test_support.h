// Shared pieces of this package's tests: a temporary folder removed at the
// end, and the fixed places pointed into it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/file.h"
#include "base/fs.h"
#include "crypto/crypto.h"
#include "crypto/x509.h"
#include "hostservice/places.h"

namespace zelvane::hostservice::testing {

class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/zelvane-host-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string sub(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Places inside dir: runtime folder, a fresh sealing key pair (the public
// half root-owned in a root-owned folder, as the install makes it), and
// this process as the service user.
inline HostPlaces placesIn(const std::string& dir) {
  HostPlaces p;
  p.runtimeDir = dir + "/run";
  p.cacheDir = dir + "/cache";
  p.sealPublicKey = dir + "/etc/host-seal.pub";
  p.sealPrivateKey = dir + "/lib/host-seal.key";
  p.serviceUID = ::geteuid();
  // No test reaches the machine's systemd: those that want one start the
  // fake and point here at its bus.
  p.systemdBus = "unix:path=" + dir + "/no-systemd-bus";
  p.unitDir = dir + "/units";
  return p;
}

inline void usePlacesIn(const TempDir& dir) {
  HostPlaces p = placesIn(dir.path);
  ASSERT_TRUE(base::MakeDirs(p.runtimeDir, 0755).ok());
  ASSERT_TRUE(base::MakeDirs(dir.sub("etc"), 0755).ok());
  ASSERT_TRUE(base::MakeDirs(dir.sub("lib"), 0700).ok());
  auto priv = crypto::GenerateP256PKCS8(nullptr);
  ASSERT_TRUE(priv.ok());
  auto pub = crypto::P256PublicKeySPKI(priv->view());
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(base::WriteFileAtomic(p.sealPrivateKey, priv->view(), 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(p.sealPublicKey, *pub, 0644).ok());
  SetPlacesForTesting(p);
}

inline std::string readText(const std::string& path) {
  auto b = base::ReadFileBounded(path, 64 << 20);
  return b.ok() ? std::string(b->begin(), b->end()) : "<" + b.error().Text() + ">";
}

// The file's SHA-256 in hex, read in pieces (a program built with the
// sanitizers is far larger than any bound a whole read would take).
inline std::string fileDigest(const std::string& path) {
  auto f = base::File::Open(path, O_RDONLY);
  if (!f.ok()) return "<" + f.error().Text() + ">";
  crypto::Sha256Hasher h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    base::IOResult r = f->Read(base::MutableByteView(buf.data(), buf.size()));
    h.Update(base::ByteView(buf.data(), r.n));
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return "<" + r.err.Text() + ">";
    }
    if (r.n == 0) break;
  }
  return base::HexEncode(h.Final());
}

}  // namespace zelvane::hostservice::testing
