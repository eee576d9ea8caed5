/*
 * Makes certificates with OpenSSL and serves them over TLS on loopback from one background thread,
 * one connection at a time. A made certificate keeps both its encoded bytes and the live OpenSSL
 * objects; the server loads the objects into its context, and an issuer lends its name and key to
 * the next certificate. For each connection the server reads a request head, passes it to the
 * respond function and writes back the returned text. The JSON helpers build text for that
 * function to return.
 */
#include "remoteclient/testing/tls_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <stdexcept>

#include "remoteclient/endpoint.h"

namespace zelvane::remoteclient::testing {

namespace {

// The caller owns the key that comes back.
EVP_PKEY* makeKey(KeyKind kind) {
  switch (kind) {
    case KeyKind::P256: return EVP_EC_gen("P-256");
    case KeyKind::P384: return EVP_EC_gen("P-384");
    case KeyKind::RSA: return EVP_RSA_gen(2048);
  }
  return nullptr;
}

// The value is in OpenSSL's configuration syntax, such as DNS:a.test,IP:127.0.0.1. Text that
// OpenSSL can't parse throws.
void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX v3{};
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("extension");
  // The certificate stores a copy, so ext still belongs to this function and is freed next; -1
  // appends it after the others.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Given a null pointer, i2d_X509 allocates the buffer itself, which OPENSSL_free must release once
// the bytes are copied.
base::Bytes derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  base::Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

TestCertificate::TestCertificate() = default;
// Both free functions accept null, so a default-made or moved-from certificate is destroyed
// without effect.
TestCertificate::~TestCertificate() {
  X509_free(static_cast<X509*>(cert));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}
// The source's pointers are nulled because its destructor still runs and would otherwise free the
// same objects again.
TestCertificate::TestCertificate(TestCertificate&& o) noexcept
    : DER(std::move(o.DER)), KeyPKCS8(std::move(o.KeyPKCS8)), cert(o.cert), key(o.key) {
  o.cert = nullptr;
  o.key = nullptr;
}
TestCertificate& TestCertificate::operator=(TestCertificate&& o) noexcept {
  // Without this test a self-assignment would free the objects and then keep pointers to them.
  if (this != &o) {
    X509_free(static_cast<X509*>(cert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
    DER = std::move(o.DER);
    KeyPKCS8 = std::move(o.KeyPKCS8);
    cert = o.cert;
    key = o.key;
    o.cert = nullptr;
    o.key = nullptr;
  }
  return *this;
}

// Covers only the encoded public key, so two certificates with the same key share this fingerprint
// while their certificate fingerprints differ. The X509_PUBKEY belongs to the certificate and
// isn't freed here.
std::string TestCertificate::SPKIFingerprint() const {
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(static_cast<X509*>(cert)), &der);
  std::string out = fingerprint(base::ByteView(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string TestCertificate::CertificateFingerprint() const { return fingerprint(DER); }

TestCertificate MakeCertificate(const CertificateOptions& o) {
  TestCertificate out;
  EVP_PKEY* key = makeKey(o.Key);
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Both offsets are seconds from now. The defaults, -3600 and 86400, run from an hour ago to a
  // day ahead; a negative NotAfter makes an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(o.NotBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(o.NotAfter.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o.CommonName.c_str()),
                             -1, -1, 0);
  if (o.Issuer != nullptr) {
    X509_set_issuer_name(cert, X509_get_subject_name(static_cast<X509*>(o.Issuer->cert)));
  } else {
    X509_set_issuer_name(cert, name);
  }
  std::string san;
  for (const auto& d : o.DNSNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : o.IPNames) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(cert, NID_subject_alt_name, san);
  EVP_PKEY* signer = o.Issuer != nullptr ? static_cast<EVP_PKEY*>(o.Issuer->key) : key;
  // The digest follows the certificate's own key kind, even when an issuer's key signs; SHA1
  // overrides it.
  const EVP_MD* md = o.SHA1 ? EVP_sha1() : (o.Key == KeyKind::P384 ? EVP_sha384() : EVP_sha256());
  // The signature covers the names, dates, key and extensions, so signing comes after all of them
  // are set, and the DER copy comes after signing.
  if (X509_sign(cert, signer, md) <= 0) throw std::runtime_error("sign");
  out.DER = derOf(cert);
  unsigned char* pk = nullptr;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &pk);
  out.KeyPKCS8.assign(pk, pk + n);
  OPENSSL_free(pk);
  PKCS8_PRIV_KEY_INFO_free(p8);
  // From here the returned object owns both pointers and its destructor frees them.
  out.cert = cert;
  out.key = key;
  return out;
}

TLSFixtureServer::TLSFixtureServer(FixtureOptions options, std::function<std::string(const std::string&)> respond)
    : options_(options), respond_(std::move(respond)) {
  // The program ignores SIGPIPE; a test binary must too, or a client that
  // refuses the server and closes kills it under the server's next write.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (options_.OnlyVersion != 0) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, options_.OnlyVersion);
    SSL_CTX_set_max_proto_version(ctx, options_.OnlyVersion);
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  }
  // The context takes its own references to the certificate and key.
  SSL_CTX_use_certificate(ctx, static_cast<X509*>(options_.Certificate->cert));
  SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(options_.Certificate->key));
  if (options_.ChainExtra != nullptr) {
    // The context takes over the reference it is given for an extra chain certificate, so one is
    // added first; otherwise the context and the TestCertificate would both release the same one.
    X509_up_ref(static_cast<X509*>(options_.ChainExtra->cert));
    SSL_CTX_add_extra_chain_cert(ctx, static_cast<X509*>(options_.ChainExtra->cert));
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("listen");
  }
  // The bind asked for port 0, so the kernel chose a free port, which is read back here for Port.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // The thread starts last, when the context, socket and port it or the test relies on are set.
  thread_ = std::thread([this] { run(); });
}

// The thread uses the socket and the context, so it is joined before either is released. An idle
// server ends within about one 50 ms poll.
TLSFixtureServer::~TLSFixtureServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TLSFixtureServer::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Counted before the handshake, so a client that refuses the certificate still adds one.
    connections_.fetch_add(1);
    // Each blocking receive or send ends after 2 seconds, so a silent client can't hold up the
    // loop or the destructor for good.
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // The blank line may arrive split over two reads, so the whole text so far is searched. Body
      // bytes that came along stay in head; a connection that ends early gets no answer.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        // This runs on the server's thread, so anything the function shares with the test needs
        // synchronising.
        const std::string answer = respond_(head);
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
    }
    // SSL_set_fd leaves the socket open when the SSL object is freed, hence the separate close.
    SSL_free(ssl);
    ::close(c);
  }
}

// The keys are the ones readPublicServer accepts, so the two change together. serverID is inserted
// unescaped and must need no JSON escaping. edit works on the finished text and may also break it
// on purpose.
std::string PublicServerJSON(const TestCertificate& cert, const std::string& serverID,
                             const std::function<void(std::string&)>& edit) {
  std::string body = R"({"apiMajor":1,"serverId":")" + serverID +
                     R"(","friendlyName":"Lounge","serverIdentityFingerprint":")" + cert.SPKIFingerprint() +
                     R"(","currentCertificateFingerprint":")" + cert.CertificateFingerprint() +
                     R"(","state":"Running","productVersion":"0.38.1.0","minimumClientVersion":"0.6.0-quarn6",)"
                     R"("capabilities":{"directPlay":true,"transcoding":false,"headsetCompatiblePlayback":true,)"
                     R"("remoteMutation":true,"sharedVault":false,"casting":true,"savedMoments":true,"skipScenes":true,)"
                     R"("thumbnailFrames":true,"subtitles":true,"images":true,"playlists":true},)"
                     R"("sharedVaultStatus":{"acceptingDevice":false,"expiresUnixMs":0,"protocol":""},)"
                     R"("tlsHelp":"The server uses its own certificate."})";
  if (edit) edit(body);
  return body;
}

// The length is counted from the body as given, so an edited body still gets a matching header.
// Connection: close fits a server that answers once per connection.
std::string JSONAnswer(const std::string& body, int status) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nX-Zelvane-Build-Commit: abc123\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace zelvane::remoteclient::testing
