#include "platform/netif.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/testutil/tempdir.h"

namespace zelvane::platform {
namespace {

using K = InterfaceHardwareKind;
using testutil::TempDir;

// One interface's sysfs entry: its files (a value of "/" makes a folder).
struct Entry {
  std::string name;
  std::map<std::string, std::string> files;
  K want;
};

TEST(SysfsInterfaceKind, FromFixtureTrees) {
  const Entry entries[] = {
      {"lo", {{"type", "772\n"}}, K::Loopback},
      {"enp3s0", {{"type", "1\n"}, {"device", "/"}}, K::Ethernet},
      {"wlp2s0", {{"type", "1\n"}, {"device", "/"}, {"wireless", "/"}, {"phy80211", "/"}}, K::WiFi},
      // A driver that only links its phy.
      {"wlan1", {{"type", "1\n"}, {"device", "/"}, {"phy80211", "/"}}, K::WiFi},
      // No link layer: WireGuard; Tailscale's tun also has tun_flags.
      {"wg0", {{"type", "65534\n"}}, K::Tunnel},
      {"tailscale0", {{"type", "65534\n"}, {"tun_flags", "0x1001\n"}}, K::Tunnel},
      // An Ethernet-typed tap (OpenVPN's, ZeroTier's) is still a tunnel.
      {"tap0", {{"type", "1\n"}, {"tun_flags", "0x1002\n"}}, K::Tunnel},
      {"ppp0", {{"type", "512\n"}}, K::Tunnel},
      {"gre0", {{"type", "778\n"}}, K::Tunnel},
      {"sit0", {{"type", "776\n"}}, K::Tunnel},
      {"tunl0", {{"type", "768\n"}}, K::Tunnel},
      {"ip6tnl0", {{"type", "769\n"}}, K::Tunnel},
      {"ip6gre0", {{"type", "823\n"}}, K::Tunnel},
      // Software Ethernet: no device behind it.
      {"br0", {{"type", "1\n"}, {"bridge", "/"}}, K::Virtual},
      {"veth1a2b", {{"type", "1\n"}}, K::Virtual},
      // A Wi-Fi-looking entry without hardware is virtual too.
      {"wlanv", {{"type", "1\n"}, {"wireless", "/"}}, K::Virtual},
      {"can0", {{"type", "280\n"}, {"device", "/"}}, K::Other},
      // No usable type: the platform has no row for it.
      {"odd0", {{"type", "ethernet\n"}}, K::Unknown},
      {"empty0", {{"type", ""}}, K::Unknown},
      {"notype0", {{"device", "/"}}, K::Unknown},
  };
  TempDir root;
  for (const Entry& e : entries) {
    const std::string dir = root.path() + "/class/net/" + e.name;
    std::filesystem::create_directories(dir);
    for (const auto& [file, content] : e.files) {
      if (content == "/") {
        std::filesystem::create_directories(dir + "/" + file);
      } else {
        std::ofstream(dir + "/" + file) << content;
      }
    }
  }
  for (const Entry& e : entries) {
    EXPECT_EQ(SysfsInterfaceKind(root.path(), e.name), e.want) << e.name;
  }
  // A labelled address's name has no entry of its own; names that would
  // climb out of the tree are never looked up.
  for (const char* name : {"enp3s0:1", "missing0", "", ".", "..", "../net/lo", "lo/../lo"}) {
    EXPECT_EQ(SysfsInterfaceKind(root.path(), name), K::Unknown) << name;
  }
}

TEST(ListNetworkInterfaces, LoopbackOnceByIndexWithItsAddress) {
  // Every machine (and namespace) the tests run in has lo; its kind comes
  // from the root given, so a tree without it reads Unknown.
  TempDir root;
  auto listed = ListNetworkInterfaces(InterfaceRoots{root.path(), "/proc"});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  int loCount = 0;
  for (const NetworkInterface& i : *listed) {
    EXPECT_GT(i.Index, 0);
    if (i.Name != "lo") continue;
    ++loCount;
    EXPECT_TRUE(i.Loopback);
    EXPECT_EQ(i.Kind, K::Unknown);
    bool v4 = false;
    for (const InterfaceAddress& a : i.Addresses) {
      EXPECT_EQ(a.IP.size(), a.Mask.size());
      if (a.IP == std::vector<std::uint8_t>{127, 0, 0, 1}) {
        v4 = true;
        EXPECT_EQ(a.Mask, (std::vector<std::uint8_t>{255, 0, 0, 0}));
      }
    }
    EXPECT_TRUE(v4);
  }
  EXPECT_EQ(loCount, 1);
}

TEST(EnableSocketBroadcast, SetsTheOptionAndRefusesABadDescriptor) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(EnableSocketBroadcast(fd).ok());
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, &len), 0);
  EXPECT_EQ(value, 1);
  ::close(fd);

  base::Status bad = EnableSocketBroadcast(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::ErrnoOf(bad.error()), EINVAL);
  // A descriptor that is no socket: the call's own error comes back.
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  base::Status notSocket = EnableSocketBroadcast(pipefd[0]);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  ASSERT_FALSE(notSocket.ok());
  EXPECT_EQ(base::ErrnoOf(notSocket.error()), ENOTSOCK);
}

}  // namespace
}  // namespace zelvane::platform
