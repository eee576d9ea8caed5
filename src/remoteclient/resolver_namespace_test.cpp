// The system resolver against a name server that never answers, inside a
// private LAN whose resolver configuration (resolv.conf, nsswitch.conf)
// is bind-mounted over the host's in a mount namespace of the test's own:
// the waiter leaves when its context ends, and the lookup it left behind
// completes and frees itself later, with nothing touched after that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "remoteclient/address.h"
#include "remoteclient/errors.h"
#include "testsupport/lan_namespace.h"
#include "testsupport/sanitizers.h"

namespace zelvane::remoteclient {
namespace {

using namespace std::chrono_literals;

// Receives the queries on 10.77.0.2:53 and answers none.
class silentNameServer {
public:
  silentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, testsupport::kPeerAddress, &sa.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[1500];
      while (!stop_.load()) {
        if (::recv(fd_, buf, sizeof buf, 0) > 0) queries_.fetch_add(1);
      }
    });
  }
  ~silentNameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int queries() const { return queries_.load(); }

private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Replaces target with a file holding text, for this mount namespace only.
bool bindFile(const std::string& target, const std::string& text, const std::string& dir) {
  const std::string source = dir + "/" + std::to_string(std::hash<std::string>{}(target));
  std::ofstream(source) << text;
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(SystemResolver, ACancelledWaitOnASilentNameServerLeavesAndTheLookupFreesItselfLater) {
  if (testsupport::threadSanitizerLinked()) GTEST_SKIP() << "glibc's lookup threads are unknown to the thread sanitizer";
  ZELVANE_IN_LAN_NAMESPACE(lan);
  // A mount namespace of this process's own (it is root in its user
  // namespace), so the replaced files are seen by no one else.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  char tmpl[] = "/tmp/zelvane-resolver-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ASSERT_TRUE(bindFile("/etc/resolv.conf",
                       std::string("nameserver ") + testsupport::kPeerAddress + "\noptions timeout:2 attempts:1\n",
                       dir));
  ASSERT_TRUE(bindFile("/etc/nsswitch.conf", "hosts: dns\n", dir));
  silentNameServer silent;
  ASSERT_TRUE(silent.bound()) << std::strerror(errno);

  const Resolver resolve = SystemResolver();
  ASSERT_EQ(pendingSystemLookups(), 0);
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "deadline");
    const int before = silent.queries();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), cancelled ? 30s : 200ms);
    std::thread canceller;
    if (cancelled) {
      canceller = std::thread([&, c = cancel] {
        (void)waitUntil([&] { return silent.queries() > before; }, 5s);
        c();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = resolve(ctx, "far-library.zelvane.test");
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), cancelled ? base::ErrCanceled : base::ErrDeadlineExceeded)) << r.error().Text();
    EXPECT_LT(took, 1500ms);
    // The question did reach the silent server, and its lookup is still
    // open: glibc owns that block until its own time-out completes it.
    EXPECT_TRUE(waitUntil([&] { return silent.queries() > before; }, 5s));
    EXPECT_EQ(pendingSystemLookups(), 1);
    EXPECT_TRUE(waitUntil([] { return pendingSystemLookups() == 0; }, 15s));
  }

  // A wait that outlasts the server's silence gets the resolver's failure,
  // which normaliseAddress names as an unavailable server.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto unresolved = normaliseAddress(ctx, "far-library.zelvane.test:43721", resolve);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_TRUE(base::Is(unresolved.error(), ErrRemoteServerUnavailable)) << unresolved.error().Text();
  // The completion wakes the waiter before it counts itself done.
  EXPECT_TRUE(waitUntil([] { return pendingSystemLookups() == 0; }, 5s));
  // IP literals never reach the resolver.
  const int asked = silent.queries();
  EXPECT_TRUE(normaliseAddress(ctx, "10.77.0.2:43721", resolve).ok());
  EXPECT_EQ(silent.queries(), asked);
}

}  // namespace
}  // namespace zelvane::remoteclient
