/*
 * Parses the certificate and the address first, so bad input fails before a socket is opened, then
 * connects and runs the TLS handshake on one non-blocking socket. Both waits go through waitFor,
 * which watches the deadline and the context together. Connecting and the handshake have separate
 * deadlines, so a call can take about 4 s in all.
 */
#include "servermode/tls_ready.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace zelvane::servermode {

namespace {

using Clock = std::chrono::steady_clock;

// Closes the socket on every return path. SSL_set_fd does not hand the descriptor over, so
// SSL_free leaves the closing to this.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for the descriptor in slices, so an ended context is seen.
bool waitFor(const base::Context& ctx, int fd, short events, Clock::time_point until) {
  for (;;) {
    if (ctx.Done()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // With 2000 ms left it sleeps 50, with 30 left it sleeps 30, so an ended context is noticed
    // within about 50 ms.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    // An error or hang-up on the socket also counts as ready; the caller learns which it was from
    // SO_ERROR or SSL_connect.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

base::Status pinnedTLSHandshake(const base::Context& ctx, const std::string& address,
                                base::ByteView certificateDER) {
  const unsigned char* p = certificateDER.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certificateDER.size())), X509_free);
  // d2i_X509 moves p past what it read, so this also refuses bytes after the certificate.
  if (!cert || p != certificateDER.data() + certificateDER.size()) return ErrTLSCertificateUnavailable;

  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return ErrTLSListenerUnavailable;
  const std::string host = address.substr(0, colon);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    // Checking port before the multiplication keeps it below 655360 however many digits follow.
    // "99999" gets through the loop and is refused by the range check after it.
    if (c < '0' || c > '9' || port > 65535) return ErrTLSListenerUnavailable;
    port = port * 10 + (c - '0');
  }
  if (colon + 1 == address.size() || port < 1 || port > 65535 || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return ErrTLSListenerUnavailable;
  }
  sa.sin_port = htons(static_cast<std::uint16_t>(port));

  fdCloser sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return ErrTLSListenerUnavailable;
  const auto connectUntil = Clock::now() + std::chrono::seconds(2);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // EINPROGRESS is the normal answer on a non-blocking socket. It turns writable when the
    // attempt ends, whether well or badly, so SO_ERROR has to be read.
    if (errno != EINPROGRESS || !waitFor(ctx, sock.fd, POLLOUT, connectUntil)) return ErrTLSListenerUnavailable;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      return ErrTLSListenerUnavailable;
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return ErrTLSListenerUnavailable;
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  // The store holds our certificate alone: no system root is trusted.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || X509_STORE_add_cert(store, cert.get()) != 1) {
    X509_STORE_free(store);
    return ErrTLSListenerUnavailable;
  }
  // Lets the chain end at a certificate in the store even when it is not a root.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The context owns the store from here on, so it must not be freed separately.
  SSL_CTX_set_cert_store(sctx.get(), store);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  if (!ssl) return ErrTLSListenerUnavailable;
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl.get(), alpn, sizeof alpn);
  // Makes the address part of the certificate check, so it must be set before SSL_connect.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1 ||
      SSL_set_fd(ssl.get(), sock.fd) != 1) {
    return ErrTLSListenerUnavailable;
  }
  const auto handshakeUntil = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int e = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0 || !waitFor(ctx, sock.fd, events, handshakeUntil)) {
      // OpenSSL's error queue belongs to the thread; leftovers could mislead a later SSL_get_error
      // there.
      ERR_clear_error();
      return ErrTLSListenerUnavailable;
    }
  }
  if (SSL_get_verify_result(ssl.get()) != X509_V_OK) return ErrTLSListenerUnavailable;
  // A close_notify is sent; the peer's answer is not waited for.
  (void)SSL_shutdown(ssl.get());
  ERR_clear_error();
  return base::Ok();
}

}  // namespace zelvane::servermode
