// The pinned client's certificate rule against a TLS server on 127.0.0.1
// that presents what each case asks for, through the probe as a user's
// typed address reaches it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remoteclient/errors.h"
#include "remoteclient/http_client.h"
#include "remoteclient/probe.h"
#include "remoteclient/testing/tls_fixture.h"

namespace zelvane::remoteclient {
namespace {

using testing::CertificateOptions;
using testing::FixtureOptions;
using testing::KeyKind;
using testing::MakeCertificate;
using testing::PublicServerJSON;
using testing::TestCertificate;
using testing::TLSFixtureServer;

// The answer a server with this certificate gives to the probe.
std::function<std::string(const std::string&)> describing(const TestCertificate& cert,
                                                          std::function<void(std::string&)> edit = nullptr) {
  // The lambda keeps a reference to cert, so the certificate must outlive the server; each test
  // declares cert first and the server after it for that reason. The edit is copied in, and the
  // body is built and edited afresh for each request.
  return [&cert, edit](const std::string&) { return testing::JSONAnswer(PublicServerJSON(cert, "0123456789abcdef0123456789abcdef", edit)); };
}

// "lounge.test" resolves to loopback; nothing else resolves.
Resolver loungeResolver() {
  return [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "lounge.test") return std::vector<std::string>{"127.0.0.1"};
    return base::NewError("no such host");
  };
}

// Only the resolver is replaced; the time-outs keep their defaults unless a test sets them on the
// returned copy.
ProbeOptions options() {
  ProbeOptions o;
  o.resolver = loungeResolver();
  return o;
}

// The plain accepted case, against which the refusals below are measured: the default certificate,
// reached by its IP address. It also pins down how the endpoint's fields are spelled, since a
// pinned client is later built from them.
TEST(PinnedTLS, AcceptsOneSelfSignedP256CertificateForTheAddress) {
  auto cert = MakeCertificate();
  TLSFixtureServer server(FixtureOptions{&cert}, describing(cert));
  auto e = Probe(base::Context(), "127.0.0.1:" + std::to_string(server.Port()), options());
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->BaseURL, "https://127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(e->DialAddress, "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(e->ServerName, "127.0.0.1");
  EXPECT_EQ(e->SPKIFingerprint, cert.SPKIFingerprint());
  EXPECT_EQ(e->CertificateFingerprint, cert.CertificateFingerprint());
  // 32 bytes written as two hex digits each, with one separator between neighbours, take 64 + 31 =
  // 95 characters.
  EXPECT_EQ(e->SPKIFingerprint.size(), 95u);
  EXPECT_EQ(e->FriendlyName, "Lounge");
  EXPECT_EQ(e->BuildCommit, "abc123");
  EXPECT_TRUE(e->Casting);
  EXPECT_FALSE(e->SharedVault);
  EXPECT_EQ(e->RemoteAddress, "127.0.0.1:" + std::to_string(server.Port()));
  // rfind with position 0 can match only at the start, so this is a prefix test. The local port is
  // picked by the system and cannot be predicted.
  EXPECT_EQ(e->LocalAddress.rfind("127.0.0.1:", 0), 0u);
}

TEST(PinnedTLS, AcceptsSHA1SignaturesAndLowerCaseAdvertisedFingerprints) {
  CertificateOptions o;
  o.SHA1 = true;
  auto cert = MakeCertificate(o);
  // Rewrites both advertised fingerprints in lower case, with two spaces before and one after. The
  // certificate itself is unchanged, so only the comparison of the advertised text with the
  // presented certificate is put to the test.
  auto lower = [&cert](std::string& body) {
    for (const std::string& fp : {cert.SPKIFingerprint(), cert.CertificateFingerprint()}) {
      std::string l = fp;
      // tolower is undefined for negative values, hence the step through unsigned char.
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      body.replace(body.find(fp), fp.size(), "  " + l + " ");
    }
  };
  TLSFixtureServer server(FixtureOptions{&cert}, describing(cert, lower));
  auto e = Probe(base::Context(), "127.0.0.1:" + std::to_string(server.Port()), options());
  ASSERT_TRUE(e.ok()) << e.error().Text();
  // The endpoint carries the certificate's own spelling and not the padded lower-case text from
  // the answer, so later comparisons with a pin see one form.
  EXPECT_EQ(e->SPKIFingerprint, cert.SPKIFingerprint());
  EXPECT_EQ(e->CertificateFingerprint, cert.CertificateFingerprint());
}

TEST(PinnedTLS, NamesMatchOnlyBySubjectAlternativeNames) {
  struct Case {
    const char* what;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string cn;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the typed DNS name", {"lounge.test"}, {}, "x", true},
      {"another DNS name", {"other.test"}, {"127.0.0.1"}, "x", false},
      {"the name only in the CN", {}, {}, "lounge.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertificateOptions o;
    o.DNSNames = c.dns;
    o.IPNames = c.ips;
    o.CommonName = c.cn;
    auto cert = MakeCertificate(o);
    TLSFixtureServer server(FixtureOptions{&cert}, describing(cert));
    auto e = Probe(base::Context(), "lounge.test:" + std::to_string(server.Port()), options());
    if (c.accepted) {
      ASSERT_TRUE(e.ok()) << e.error().Text();
      // The URL and the server name keep the typed name, while the dial address holds what the
      // resolver returned. Mixing them up would either check the certificate against the wrong
      // name or require another lookup.
      EXPECT_EQ(e->BaseURL, "https://lounge.test:" + std::to_string(server.Port()));
      EXPECT_EQ(e->ServerName, "lounge.test");
      EXPECT_EQ(e->DialAddress, "127.0.0.1:" + std::to_string(server.Port()));
    } else {
      EXPECT_EQ(e.error(), ErrServerIdentity);
    }
  }
}

TEST(PinnedTLS, RefusesEveryOtherCertificate) {
  // The options of two rows point at this certificate, and the chain row also sends it, so it has
  // to live as long as the table.
  auto issuer = MakeCertificate();
  struct Case {
    const char* what;
    CertificateOptions options;
    bool chain = false;
  };
  // Starts from the default options, which the first test shows to be acceptable, and applies one
  // edit, so a refusal can be put down to that edit.
  auto with = [](std::function<void(CertificateOptions&)> edit) {
    CertificateOptions o;
    edit(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"RSA", with([](auto& o) { o.Key = KeyKind::RSA; })},
      {"P-384", with([](auto& o) { o.Key = KeyKind::P384; })},
      {"expired", with([](auto& o) {
         // Both offsets lie in the past: the certificate became valid two hours ago and ran out
         // one minute ago. The row after it has the opposite case, a start one hour ahead.
         o.NotBefore = std::chrono::seconds(-7200);
         o.NotAfter = std::chrono::seconds(-60);
       })},
      {"not yet valid", with([](auto& o) { o.NotBefore = std::chrono::seconds(3600); })},
      {"another IP", with([](auto& o) { o.IPNames = {"127.0.0.2"}; })},
      {"the IP only in the CN", with([](auto& o) {
         // The alternative names must be emptied as well; otherwise the default entry for the
         // address would match and the common name would not be tested.
         o.IPNames = {};
         o.CommonName = "127.0.0.1";
       })},
      {"not self-signed", with([&](auto& o) { o.Issuer = &issuer; })},
      {"a chain of two", with([&](auto& o) { o.Issuer = &issuer; }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cert = MakeCertificate(c.options);
    FixtureOptions fo{&cert};
    // The last two rows share the same leaf. Here the issuer is sent along with it, so the refusal
    // does not depend on the chain being incomplete.
    if (c.chain) fo.ChainExtra = &issuer;
    TLSFixtureServer server(fo, describing(cert));
    auto e = Probe(base::Context(), "127.0.0.1:" + std::to_string(server.Port()), options());
    EXPECT_EQ(e.error(), ErrServerIdentity);
    // One connection means that the refusal was final: the probe did not try again after rejecting
    // the certificate.
    EXPECT_EQ(server.Connections(), 1);
  }
}

TEST(PinnedTLS, RefusesTLS11BothInTheHandshakeAndInItsOwnCheck) {
  auto cert = MakeCertificate();
  FixtureOptions only11{&cert};
  // The certificate is the default one, so the protocol version is the only thing that differs
  // from an accepted server.
  only11.OnlyVersion = TLS1_1_VERSION;
  TLSFixtureServer server(only11, describing(cert));
  // The client offers nothing below 1.2, so the handshake fails.
  auto e = Probe(base::Context(), "127.0.0.1:" + std::to_string(server.Port()), options());
  // The handshake ended before there was a connection whose certificate could be judged, so the
  // error is the general one and not ErrServerIdentity.
  EXPECT_EQ(e.error(), ErrRemoteServerUnavailable);

  // A client that lets 1.1 through still meets the connection check.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // OpenSSL can rule out TLS 1.1 through its security level as well as through the minimum
  // version. Level 0, repeated in the cipher list, and the lowered minimum together let the
  // handshake below succeed; without them the connection check would not be reached.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // A new client context does not verify the peer by default, so the handshake completes with a
  // self-signed certificate and leaves the decision to verifyConnection.
  ASSERT_EQ(SSL_connect(ssl), 1);
  EXPECT_EQ(SSL_version(ssl), TLS1_1_VERSION);
  // The certificate suits this address and the present time, as the first test shows, which leaves
  // the negotiated version as the ground for refusal.
  EXPECT_EQ(verifyConnection("127.0.0.1", "", std::chrono::system_clock::now(), ssl), ErrServerIdentity);
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
  // separately.
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
}

TEST(PinnedTLS, APinnedClientRefusesAnotherKey) {
  auto first = MakeCertificate();
  auto second = MakeCertificate();
  // Declared outside the block because it has to survive the first server, which ends with the
  // block.
  Endpoint e;
  {
    TLSFixtureServer server(FixtureOptions{&first}, describing(first));
    auto probed = Probe(base::Context(), "127.0.0.1:" + std::to_string(server.Port()), options());
    ASSERT_TRUE(probed.ok());
    e = *probed;
  }
  TLSFixtureServer changed(FixtureOptions{&second}, describing(second));
  // The second server has its own port, so the addresses are moved to it. The fingerprints stay
  // those of the first certificate, as if the server at a known address had changed its key.
  e.BaseURL = "https://127.0.0.1:" + std::to_string(changed.Port());
  e.DialAddress = "127.0.0.1:" + std::to_string(changed.Port());
  // Building the client succeeds even with the outdated pin; the mismatch can show only once Do
  // has connected and seen the certificate.
  auto client = NewPinnedHTTPClient(e);
  ASSERT_TRUE(client.ok());
  HTTPRequest req;
  req.URL = e.BaseURL + "/api/v1/public/server";
  auto res = (*client)->Do(base::Context(), req);
  EXPECT_EQ(res.error(), ErrServerIdentity);

  // The same pin on the right key passes.
  e.SPKIFingerprint = second.SPKIFingerprint();
  auto good = NewPinnedHTTPClient(e);
  ASSERT_TRUE(good.ok());
  auto ok = (*good)->Do(base::Context(), req);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ((*ok)->Status(), 200);
}

// A complete endpoint is accepted first, so that each refusal below is due to its single edit. The
// pin "AA" is enough here: construction does not insist on a full-length fingerprint, and it does
// not ask for the certificate fingerprint, which is left unset.
TEST(PinnedTLS, IncompleteEndpointsGetNoClient) {
  Endpoint e;
  e.BaseURL = "https://127.0.0.1:1";
  e.DialAddress = "127.0.0.1:1";
  e.ServerName = "127.0.0.1";
  e.ServerID = "0123456789abcdef0123456789abcdef";
  e.APIMajor = 1;
  e.SPKIFingerprint = "AA";
  EXPECT_TRUE(NewPinnedHTTPClient(e).ok());
  for (auto edit : std::vector<std::function<void(Endpoint&)>>{
           [](Endpoint& x) { x.SPKIFingerprint.clear(); }, [](Endpoint& x) { x.APIMajor = 2; },
           [](Endpoint& x) { x.ServerID.pop_back(); }, [](Endpoint& x) { x.DialAddress.clear(); }}) {
    // A fresh copy for each edit, or the faults would pile up and the later edits would prove
    // nothing. Dropping one character of ServerID leaves 31 of 32.
    Endpoint x = e;
    edit(x);
    EXPECT_EQ(NewPinnedHTTPClient(x).error(), ErrServerIdentity);
  }
}

// The public description's rules, one edit of a good answer each.
TEST(Probe, ChecksTheServersDescription) {
  auto cert = MakeCertificate();
  // Replaces the first occurrence. If the text is absent, find returns npos and string::replace
  // throws, so a row cannot quietly send an unedited answer. The strings are captured by value
  // because the parameters are gone when the edit runs.
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string& body) { body.replace(body.find(from), from.size(), to); };
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    base::Error want;
  };
  // Three kinds of refusal are told apart. A well-formed description of a server this client
  // cannot work with is ErrIncompatibleAPI; one that is malformed or contradicts itself is
  // ErrRemoteServerUnavailable; a fingerprint that disagrees with the presented certificate is
  // ErrServerIdentity. The last row is accepted: white space may follow the JSON value, while a
  // second value may not.
  const std::vector<Case> cases = {
      {"state Starting", replace(R"("state":"Running")", R"("state":"Starting")"), ErrIncompatibleAPI},
      {"transcoding", replace(R"("transcoding":false)", R"("transcoding":true)"), ErrIncompatibleAPI},
      {"no direct play", replace(R"("directPlay":true)", R"("directPlay":false)"), ErrIncompatibleAPI},
      {"API 2", replace(R"("apiMajor":1)", R"("apiMajor":2)"), ErrIncompatibleAPI},
      {"another client version", replace("0.6.0-quarn6", "0.6.1"), ErrIncompatibleAPI},
      {"a name with a leading space", replace(R"("Lounge")", R"(" Lounge")"), ErrRemoteServerUnavailable},
      {"accepting without the vault", replace(R"("acceptingDevice":false,"expiresUnixMs":0,"protocol":"")",
                                              R"("acceptingDevice":true,"expiresUnixMs":5,"protocol":"p")"),
       ErrRemoteServerUnavailable},
      {"an extra key inside", replace(R"("images":true)", R"("images":true,"x":1)"), ErrRemoteServerUnavailable},
      {"an extra key outside", replace(R"("tlsHelp")", R"("x":1,"tlsHelp")"), ErrRemoteServerUnavailable},
      {"two values", [](std::string& b) { b += "{}"; }, ErrRemoteServerUnavailable},
      {"a short server id", replace("0123456789abcdef0123456789abcdef", "0123"), ErrRemoteServerUnavailable},
      {"a negative expiry", replace(R"("expiresUnixMs":0)", R"("expiresUnixMs":-1)"), ErrRemoteServerUnavailable},
      {"another certificate fingerprint", replace(cert.CertificateFingerprint(), cert.SPKIFingerprint()),
       ErrServerIdentity},
      {"trailing white space", [](std::string& b) { b += " \n\t"; }, base::Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TLSFixtureServer server(FixtureOptions{&cert}, describing(cert, c.edit));
    auto e = Probe(base::Context(), "127.0.0.1:" + std::to_string(server.Port()), options());
    // Success is mapped to the empty error, so accepted and refused rows go through the same
    // comparison.
    EXPECT_EQ(e.ok() ? base::Error() : e.error(), c.want);
  }
  TLSFixtureServer refusing(FixtureOptions{&cert}, [](const std::string&) { return testing::JSONAnswer("{}", 404); });
  EXPECT_EQ(Probe(base::Context(), "127.0.0.1:" + std::to_string(refusing.Port()), options()).error(),
            ErrRemoteServerUnavailable);
}

TEST(Probe, ASilentServerIsBoundedByItsTimeOuts) {
  // Accepts and never answers: the handshake time-out ends the probe.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  // The port stays 0, so bind picks a free one and getsockname reads it back into sa for the
  // probes below.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes TCP connections for a listening socket by itself, so the probe connects
  // although nothing has called accept, and then waits for a TLS reply that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ProbeOptions o = options();
  o.timeouts.Handshake = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto e = Probe(base::Context(), "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), o);
  EXPECT_EQ(e.error(), ErrRemoteServerUnavailable);
  // The bound is far above the 200 ms time-out to leave room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A cancelled caller ends it too, with the default time-outs.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled once the server has the connection, so the probe is waiting
  // in its handshake.
  std::thread canceller([&, c = cancel] {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    c();
    if (accepted >= 0) ::close(accepted);
  });
  const auto again = std::chrono::steady_clock::now();
  // Cancellation is reported as the same error as an unreachable server, not as a separate one.
  EXPECT_EQ(Probe(ctx, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), options()).error(),
            ErrRemoteServerUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(3));
  // The thread uses fd, so it has to end before the descriptor is closed. Destroying a thread that
  // is still joinable would end the process, which is why the checks since its start are EXPECTs
  // that do not return early.
  canceller.join();
  ::close(fd);
}

}  // namespace
}  // namespace zelvane::remoteclient
