// The machine's network interfaces as the LAN server judges them: each
// interface once, by its kernel index, with its name, whether it is up,
// whether it is loopback, the kind the kernel reports for it and its
// addresses with their masks.
//
// On Linux the list comes from getifaddrs, grouped by interface index: an
// address carrying a label ("eth0:1") belongs to its device, and the
// device's own name is what is shown and looked up. Up means IFF_UP and
// IFF_RUNNING (a veth is not running until its peer is up). The kind comes
// from /sys/class/net/<name> under a sysfs root that tests replace with a
// fixture tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::platform {

// What the kernel says an interface is. Unknown is an interface without a
// sysfs entry (or with one that gives no type).
enum class InterfaceHardwareKind { Unknown, Ethernet, WiFi, Tunnel, Virtual, Loopback, Other };

// One address of an interface: 4 or 16 bytes, with a mask of the same
// length (empty when the platform gives none).
struct InterfaceAddress {
  std::vector<std::uint8_t> IP;
  std::vector<std::uint8_t> Mask;
};

struct NetworkInterface {
  int Index = 0;
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  InterfaceHardwareKind Kind = InterfaceHardwareKind::Unknown;
  std::vector<InterfaceAddress> Addresses;
  // Set when this interface's addresses could not be listed; Addresses is
  // then empty.
  base::Error AddressError;
};

// Lists the interfaces in the platform's order (by index). A failure means
// the list could not be had at all.
using InterfaceLister = std::function<base::Result<std::vector<NetworkInterface>>()>;

// Where the system's lister reads: the sysfs root holding class/net, and
// the procfs root holding net/arp.
struct InterfaceRoots {
  std::string Sysfs = "/sys";
  std::string Procfs = "/proc";
};

// The kind of the interface named name from <sysfsRoot>/class/net/<name>:
// type 772 is loopback; 512 (PPP), 65534 (no link layer: tun, WireGuard),
// a tun_flags entry, and the IPIP, IPv6-in-IPv6, SIT, GRE and IPv6 GRE
// tunnels (768, 769, 776, 778, 823) are tunnels; type 1 with a wireless
// or phy80211 entry is Wi-Fi, type 1 otherwise Ethernet, and either
// without a device entry (bridges, veth, dummies) is virtual. A missing
// entry, or a name that is not a plain file name, is Unknown.
InterfaceHardwareKind SysfsInterfaceKind(const std::string& sysfsRoot, std::string_view name);

// The machine's interfaces through getifaddrs, kinds read under
// roots.Sysfs. Error: "getifaddrs: <strerror>".
base::Result<std::vector<NetworkInterface>> ListNetworkInterfaces(const InterfaceRoots& roots);

// The roots the program's own inspection uses: the system's unless a test
// (or the test program's switch) set others, once, before any inspection
// runs.
InterfaceRoots DefaultInterfaceRoots();
void SetDefaultInterfaceRoots(InterfaceRoots roots);

// ListNetworkInterfaces over DefaultInterfaceRoots().
InterfaceLister SystemInterfaceLister();

// The kernel's neighbour table as text (<procfs>/net/arp), at most 1 MiB.
base::Result<std::string> ReadNeighbourTable(const InterfaceRoots& roots);

// Lets a UDP socket send to broadcast addresses (SO_BROADCAST = 1). A
// negative descriptor is EINVAL; a failing call is returned as it is.
base::Status EnableSocketBroadcast(int fd);

}  // namespace zelvane::platform
