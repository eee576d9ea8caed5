/*
 * Checks, over real loopback TCP connections, that the uid owning a connection's client end is
 * found, and that no owner is given once that socket is closing. connectPair fills a Pair with
 * both descriptors and a ConnectionInfo seen from the accepting side, and the tests hand that info
 * to both lookups in detail and to ClientIsOwnUser. Both ends live in this process, so the
 * expected owner is its own effective uid. Socket diagnostics may be unavailable, so where an
 * owner is expected their failure is tolerated.
 */
#include "playback/peer_owner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "httpserver/test_client.h"

namespace zelvane::playback {
namespace {

// A connected pair on loopback, described from the accepting side.
struct Pair {
  std::unique_ptr<httpserver::Listener> listener;
  int client = -1;
  int accepted = -1;
  httpserver::ConnectionInfo info;
  // A test that closes an end early sets it to -1, so a number the kernel may have reused is not
  // closed again here.
  ~Pair() {
    if (client >= 0) ::close(client);
    if (accepted >= 0) ::close(accepted);
  }
};

// Fills its argument and returns void, because the ASSERT macros need a void function.
void connectPair(Pair& p) {
  auto l = httpserver::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  p.listener = std::move(*l);
  p.client = httpserver::testing::Connect(p.listener->Address().Port);
  ASSERT_GE(p.client, 0);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  p.accepted = ::accept4(p.listener->fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  ASSERT_GE(p.accepted, 0);
  p.info.Local = p.listener->Address();
  // sin_addr is already in network order, so its bytes are copied as they stand; the port is
  // turned into host order.
  std::memcpy(p.info.Remote.Address.data(), &peer.sin_addr, 4);
  p.info.Remote.Port = ntohs(peer.sin_port);
}

TEST(PeerOwner, BothLookupsFindOurOwnUid) {
  Pair p;
  connectPair(p);
  auto procfs = detail::ownerFromProcNet(p.info);
  ASSERT_TRUE(procfs.ok()) << procfs.error().Text();
  EXPECT_EQ(*procfs, ::geteuid());
  auto diag = detail::ownerFromSockDiag(p.info);
  if (diag.ok()) {
    EXPECT_EQ(*diag, ::geteuid());
  } else {
    std::printf("socket diagnostics unavailable here: %s\n", diag.error().Text().c_str());
  }
  EXPECT_TRUE(ClientIsOwnUser(p.info));
}

TEST(PeerOwner, UnknownConnectionIsNotOurs) {
  Pair p;
  connectPair(p);
  httpserver::ConnectionInfo ghost = p.info;
  // XOR with a non-zero value cannot give the same port back: 40000 becomes 51477.
  ghost.Remote.Port = static_cast<std::uint16_t>(ghost.Remote.Port ^ 0x5555);
  EXPECT_FALSE(detail::ownerFromProcNet(ghost).ok());
  EXPECT_FALSE(ClientIsOwnUser(ghost));
}

// The client socket of a closed connection lingers in the kernel's tables
// (FIN-WAIT, TIME-WAIT) with uid 0: only established and close-wait
// sockets have an owner worth trusting.
TEST(PeerOwner, ClosingClientSocketsAreRefused) {
  struct Case {
    const char* name;
    bool closeClient;
    bool closeServer;
    bool owned;
  };
  const Case cases[] = {
      {"close-wait (the server closed first)", false, true, true},
      {"fin-wait (the client closed first)", true, false, false},
      {"time-wait (both closed, the client first)", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    connectPair(p);
    if (c.closeClient) {
      ::close(p.client);
      p.client = -1;
      // Lets the client's FIN go out first, so that the client is the side that ends in time-wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (c.closeServer) {
      ::close(p.accepted);
      p.accepted = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto procfs = detail::ownerFromProcNet(p.info);
    auto diag = detail::ownerFromSockDiag(p.info);
    if (c.owned) {
      ASSERT_TRUE(procfs.ok()) << procfs.error().Text();
      EXPECT_EQ(*procfs, ::geteuid());
      if (diag.ok()) {
        EXPECT_EQ(*diag, ::geteuid());
      }
      EXPECT_TRUE(ClientIsOwnUser(p.info));
    } else {
      EXPECT_FALSE(procfs.ok());
      EXPECT_FALSE(diag.ok());
      EXPECT_FALSE(ClientIsOwnUser(p.info));
    }
  }
}

}  // namespace
}  // namespace zelvane::playback
