// Test-made certificates and a small TLS server on 127.0.0.1 that presents
// whatever a test asks for (a chain, an RSA key, an old protocol), so the
// client's own checks are what refuses it. Test builds only; the Shared
// Vault joiner's tests use them too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"

namespace zelvane::remoteclient::testing {

enum class KeyKind { P256, P384, RSA };

struct CertificateOptions {
  KeyKind Key = KeyKind::P256;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPNames{"127.0.0.1"};
  std::string CommonName = "zelvane test";
  std::chrono::seconds NotBefore{-3600};  // from now
  std::chrono::seconds NotAfter{86400};   // from now
  bool SHA1 = false;
  // Signed by this certificate's key instead of its own: not self-signed
  // (and, with ChainIssuer set in the server, the second of a chain).
  const struct TestCertificate* Issuer = nullptr;
};

struct TestCertificate {
  TestCertificate();
  ~TestCertificate();
  TestCertificate(TestCertificate&&) noexcept;
  TestCertificate& operator=(TestCertificate&&) noexcept;
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  base::Bytes DER;
  base::Bytes KeyPKCS8;
  void* cert = nullptr;  // X509*
  void* key = nullptr;   // EVP_PKEY*

  // The SubjectPublicKeyInfo's and the whole certificate's fingerprints.
  std::string SPKIFingerprint() const;
  std::string CertificateFingerprint() const;
};

TestCertificate MakeCertificate(const CertificateOptions& options = {});

struct FixtureOptions {
  const TestCertificate* Certificate = nullptr;
  // Sent after the certificate, making a chain of two.
  const TestCertificate* ChainExtra = nullptr;
  // 0: TLS 1.2 and later; TLS1_1_VERSION: only TLS 1.1, at security level
  // 0 so OpenSSL itself lets it through.
  int OnlyVersion = 0;
};

// Answers every request on a connection with respond(head) and closes it.
class TLSFixtureServer {
public:
  TLSFixtureServer(FixtureOptions options, std::function<std::string(const std::string& head)> respond);
  ~TLSFixtureServer();
  std::uint16_t Port() const { return port_; }
  int Connections() const { return connections_.load(); }

private:
  void run();
  FixtureOptions options_;
  std::function<std::string(const std::string&)> respond_;
  void* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A public server description as the LAN server sends it, with the given
// certificate's fingerprints; edit sets a field before it is written.
std::string PublicServerJSON(const TestCertificate& cert, const std::string& serverID = "0123456789abcdef0123456789abcdef",
                             const std::function<void(std::string&)>& edit = nullptr);
// A whole 200 answer carrying body as JSON.
std::string JSONAnswer(const std::string& body, int status = 200);

}  // namespace zelvane::remoteclient::testing
