/*
 * Checks the TLS identity from the outside: the name and address filters and the fingerprint text
 * on their own, then BuildTLSIdentity's choice between keeping and reissuing a certificate, the
 * errors for an unreadable key, and one issued certificate as the openssl tool prints it. The
 * certificate times are fixed values, so the results do not depend on the day of the run. The last
 * test needs openssl on the machine and fails without it.
 */
#include "servermode/tls_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "crypto/x509.h"
#include "httpserver/tool_runner.h"

namespace zelvane::servermode {
namespace {

using namespace std::chrono_literals;

base::Bytes ip(std::initializer_list<std::uint8_t> b) { return base::Bytes(b); }

// Makes a new key on each call, so two identities from here have different pins; the reuse test
// relies on that for its foreign key.
ServerIdentity newIdentity() {
  base::FakeClock clock;
  auto id = newServerIdentity("Desk", nullptr, clock);
  EXPECT_TRUE(id.ok());
  return *id;
}

// The name of 254 characters is one over the limit, and "localhost" comes out although it was not
// passed in.
TEST(TLSIdentity, NameAndAddressFilters) {
  EXPECT_EQ(safeDNSNames({"Desktop-PC", " Desktop-PC.local. ", "has space", "a@b", "a:b", "a/b", "a\\b", "",
                          std::string(254, 'a')}),
            (std::vector<std::string>{"desktop-pc", "desktop-pc.local", "localhost"}));
  // fe80:: is an IPv6 address that is not IPv4-mapped, so the filter drops it.
  base::Bytes v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  base::Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 0, 1};
  EXPECT_EQ(safeCertificateIPs({ip({192, 168, 1, 9}), ip({192, 168, 1, 10}), ip({10, 0, 0, 2}), v6,
                                ip({169, 254, 1, 1}), ip({8, 8, 8, 8}), ip({172, 32, 0, 1}), mapped}),
            (std::vector<base::Bytes>{ip({10, 0, 0, 2}), ip({127, 0, 0, 1}), ip({172, 16, 0, 1}),
                                      ip({192, 168, 1, 10}), ip({192, 168, 1, 9})}));
  const base::Bytes mapped10 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_TRUE(sameIPs({ip({10, 0, 0, 1})}, {mapped10}));
  EXPECT_FALSE(sameIPs({ip({10, 0, 0, 1})}, {ip({10, 0, 0, 2})}));
  EXPECT_FALSE(sameIPs({ip({10, 0, 0, 1})}, {}));
}

TEST(TLSIdentity, FingerprintForm) {
  std::vector<std::uint8_t> digest(32, 0);
  digest[0] = 0x0a;
  digest[1] = 0xff;
  const std::string f = formatFingerprint(digest);
  // 32 bytes give 64 hex digits and 31 colons between them, 95 characters.
  EXPECT_EQ(f.size(), 95u);
  EXPECT_EQ(f.substr(0, 9), "0A:FF:00:");
  EXPECT_EQ(formatFingerprint({}), "");
}

TEST(TLSIdentity, ReuseUntilNamesAddressesOrTheEndChange) {
  auto id = newIdentity();
  const base::WallTime t0(std::chrono::seconds(1700000000));
  auto first = BuildTLSIdentity({"Desk"}, {ip({192, 168, 1, 9})}, t0, id, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // BuildTLSIdentity takes the identity as const and cannot store what it issued, so the caller
  // does. Without this line the later calls would have nothing to reuse.
  id.CertificateDER = first->CertificateDER;
  auto fp = stableIdentityFingerprint(id);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(first->SPKIFingerprint, *fp);

  // "Desk" and "desk" filter to the same name, so a change of case keeps the certificate.
  auto again = BuildTLSIdentity({"desk"}, {ip({192, 168, 1, 9})}, t0 + 24h, id, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CertificateFingerprint, first->CertificateFingerprint);

  // The new certificate is not put into id, so the cases below still start from the first one.
  auto moved = BuildTLSIdentity({"desk"}, {ip({192, 168, 1, 10})}, t0, id, nullptr);
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(moved->CertificateFingerprint, first->CertificateFingerprint);
  EXPECT_EQ(moved->SPKIFingerprint, first->SPKIFingerprint);

  // Valid for 825 days from issue: reused 31 days before the end, replaced
  // 29 days before it.
  const auto end = t0 + std::chrono::hours(24 * 825);
  auto late = BuildTLSIdentity({"desk"}, {ip({192, 168, 1, 9})}, end - std::chrono::hours(24 * 31), id, nullptr);
  EXPECT_EQ(late->CertificateFingerprint, first->CertificateFingerprint);
  auto later = BuildTLSIdentity({"desk"}, {ip({192, 168, 1, 9})}, end - std::chrono::hours(24 * 29), id, nullptr);
  EXPECT_NE(later->CertificateFingerprint, first->CertificateFingerprint);

  // The same names in another order than the filter's is not the same.
  auto info = crypto::ParseCertificate(first->CertificateDER);
  ASSERT_TRUE(info.ok());
  auto spki = parsePrivateKey(id.PrivateKeyPKCS8.view());
  EXPECT_TRUE(reusableCertificate(*info, *spki, {"desk", "localhost"}, {ip({127, 0, 0, 1}), ip({192, 168, 1, 9})}, t0));
  EXPECT_FALSE(reusableCertificate(*info, *spki, {"localhost", "desk"}, {ip({127, 0, 0, 1}), ip({192, 168, 1, 9})}, t0));
  // Another key's certificate is never reused.
  auto other = newIdentity();
  EXPECT_FALSE(reusableCertificate(*info, *parsePrivateKey(other.PrivateKeyPKCS8.view()), {"desk", "localhost"},
                                   {ip({127, 0, 0, 1}), ip({192, 168, 1, 9})}, t0));
  // A stored certificate that does not parse is replaced.
  id.CertificateDER = {1, 2, 3};
  EXPECT_TRUE(BuildTLSIdentity({"desk"}, {}, t0, id, nullptr).ok());
}

TEST(TLSIdentity, KeyErrors) {
  ServerIdentity id = newIdentity();
  id.PrivateKeyPKCS8 = SecretBytes::Of(std::string_view("junk"));
  EXPECT_EQ(BuildTLSIdentity({}, {}, base::WallTime(), id, nullptr).error(), ErrInvalidTLSPrivateKey);
  EXPECT_EQ(stableIdentityFingerprint(id).error(), ErrInvalidTLSPrivateKey);
}

// The issued certificate as OpenSSL's own tool prints it.
TEST(TLSIdentity, IssuedCertificateAsOpenSSLShowsIt) {
  auto id = newIdentity();
  auto tls = BuildTLSIdentity({"Desk"}, {ip({192, 168, 1, 9})}, base::WallTime(std::chrono::seconds(1700000000)), id,
                              nullptr);
  ASSERT_TRUE(tls.ok());
  // The process id keeps two runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("zelvane-cert-" + std::to_string(::getpid()) + ".der");
  {
    // The inner block closes the stream, and so flushes it, before openssl reads the file.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(tls->CertificateDER.data()),
            static_cast<std::streamsize>(tls->CertificateDER.size()));
  }
  auto r = httpserver::testing::RunTool({"openssl", "x509", "-inform", "DER", "-in", path.string(), "-noout", "-text"});
  // Removed before the assertion, which would otherwise leave the test early and the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(r.started) << "openssl is missing";
  // 1700000000 is 22:13:20 UTC on 14 November 2023: validity starts five minutes before it and
  // ends 825 days after it. The common name keeps the capital of "Desk" while the DNS name is
  // lower-case. The match is on openssl's exact text, spacing included.
  for (const char* want : {"Version: 3 (0x2)", "ecdsa-with-SHA256", "O = Zelvane local server, CN = Desk",
                           "Digital Signature", "TLS Web Server Authentication", "CA:FALSE",
                           "DNS:desk, DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.9", "NIST CURVE: P-256",
                           "Not Before: Nov 14 22:08:20 2023 GMT", "Not After : Feb 16 22:13:20 2026 GMT"}) {
    EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n" << r.output;
  }
}

}  // namespace
}  // namespace zelvane::servermode
