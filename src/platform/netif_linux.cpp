/*
 * Builds the interface list by walking getifaddrs once and folding its entries into one record per
 * kernel index, then reads each record's kind from sysfs. Sysfs and procfs are reached through
 * roots passed in by the caller. The lister takes those roots from a mutex-guarded default at call
 * time. The neighbour table read and the broadcast switch stand apart from this path and share no
 * state with it.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <map>
#include <memory>
#include <limits>
#include <optional>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/bytes.h"
#include "base/file.h"
#include "base/mutex.h"

namespace zelvane::platform {
namespace {

// ARPHRD_* values of the kernel's interface types.
constexpr int kTypeEther = 1;
constexpr int kTypePPP = 512;
constexpr int kTypeTunnel = 768;
constexpr int kTypeTunnel6 = 769;
constexpr int kTypeSIT = 776;
constexpr int kTypeIPGRE = 778;
constexpr int kTypeLoopback = 772;
constexpr int kTypeIP6GRE = 823;
constexpr int kTypeNone = 65534;

// Keeps a lookup inside class/net: a slash or ".." could lead elsewhere, and a NUL would cut the
// path short at c_str().
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// lstat looks at the link itself, so a symlink counts even if its target is gone. Any failure
// counts as absent.
bool entryExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Accepts only plain decimal digits after trimming trailing newlines and spaces: "772\n" gives
// 772, while "-1", "0x1" or an empty file gives nullopt.
std::optional<int> readType(const std::string& path) {
  auto bytes = base::ReadFileBounded(path, 64);
  if (!bytes.ok()) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Six digits reach at most 999999, so the sum below cannot overflow an int.
  if (text.empty() || text.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Copies the address in network byte order. A null pointer or another family, such as a link-layer
// entry, gives an empty vector, which the caller takes as no IP address.
std::vector<std::uint8_t> bytesOf(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

base::Mutex defaultRootsMu;
InterfaceRoots defaultRoots GUARDED_BY(defaultRootsMu);

}  // namespace

InterfaceHardwareKind SysfsInterfaceKind(const std::string& sysfsRoot, std::string_view name) {
  if (!plainName(name)) return InterfaceHardwareKind::Unknown;
  const std::string dir = sysfsRoot + "/class/net/" + std::string(name);
  std::optional<int> type = readType(dir + "/type");
  if (!type) return InterfaceHardwareKind::Unknown;
  switch (*type) {
    case kTypeLoopback:
      return InterfaceHardwareKind::Loopback;
    case kTypePPP:
    case kTypeNone:
    case kTypeTunnel:
    case kTypeTunnel6:
    case kTypeSIT:
    case kTypeIPGRE:
    case kTypeIP6GRE:
      return InterfaceHardwareKind::Tunnel;
    default:
      break;
  }
  // Must come before the Ethernet test: a TAP device reports type 1 and would otherwise end up as
  // Virtual or Ethernet.
  if (entryExists(dir + "/tun_flags")) return InterfaceHardwareKind::Tunnel;
  if (*type != kTypeEther) return InterfaceHardwareKind::Other;
  // Tested before the wireless entries, so a wireless interface with no device behind it is
  // Virtual, not WiFi.
  if (!entryExists(dir + "/device")) return InterfaceHardwareKind::Virtual;
  if (entryExists(dir + "/wireless") || entryExists(dir + "/phy80211")) return InterfaceHardwareKind::WiFi;
  return InterfaceHardwareKind::Ethernet;
}

base::Result<std::vector<NetworkInterface>> ListNetworkInterfaces(const InterfaceRoots& roots) {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return base::SyscallErr("getifaddrs", errno);
  // Frees the list on every return; entries and their names are borrowed from it until then.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(head, ::freeifaddrs);

  // Grouped by index: an address's entry carries its label ("eth0:1"),
  // which the kernel resolves to its device's index like the device's name.
  std::map<int, NetworkInterface> byIndex;
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    unsigned index = ::if_nametoindex(a->ifa_name);
    // Index 0 means the name no longer resolves, as when the interface went away after the list
    // was taken. Skipping it also keeps 0 free to mark a new record below.
    if (index == 0 || index > static_cast<unsigned>(std::numeric_limits<int>::max())) continue;
    NetworkInterface& iface = byIndex[static_cast<int>(index)];
    // Only the first entry for an index sets name and flags; later ones just add addresses.
    if (iface.Index == 0) {
      iface.Index = static_cast<int>(index);
      char name[IF_NAMESIZE] = {};
      iface.Name = ::if_indextoname(index, name) != nullptr ? std::string(name) : std::string(a->ifa_name);
      iface.Up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
      iface.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    }
    if (a->ifa_addr == nullptr) continue;
    std::vector<std::uint8_t> ip = bytesOf(a->ifa_addr);
    // The record already exists here, so an interface without any IP address is still listed.
    if (ip.empty()) continue;
    std::vector<std::uint8_t> mask = bytesOf(a->ifa_netmask);
    if (mask.size() != ip.size()) mask.clear();
    iface.Addresses.push_back(InterfaceAddress{std::move(ip), std::move(mask)});
  }

  std::vector<NetworkInterface> out;
  out.reserve(byIndex.size());
  // The map iterates by ascending index, which gives the promised order.
  for (auto& [index, iface] : byIndex) {
    iface.Kind = SysfsInterfaceKind(roots.Sysfs, iface.Name);
    out.push_back(std::move(iface));
  }
  return out;
}

InterfaceRoots DefaultInterfaceRoots() {
  base::MutexLock lock(defaultRootsMu);
  return defaultRoots;
}

void SetDefaultInterfaceRoots(InterfaceRoots roots) {
  base::MutexLock lock(defaultRootsMu);
  defaultRoots = std::move(roots);
}

InterfaceLister SystemInterfaceLister() {
  // The roots are read at each call, so a lister made earlier still follows a later change.
  return [] { return ListNetworkInterfaces(DefaultInterfaceRoots()); };
}

base::Result<std::string> ReadNeighbourTable(const InterfaceRoots& roots) {
  auto bytes = base::ReadFileBounded(roots.Procfs + "/net/arp", 1 << 20);
  // A procfs that shows processes only (the service's ProcSubset=pid) has
  // the same table under the process's own folder.
  if (!bytes.ok() && base::ErrnoOf(bytes.error()) == ENOENT) {
    bytes = base::ReadFileBounded(roots.Procfs + "/self/net/arp", 1 << 20);
  }
  // If the fallback was tried, this is its error, not the first path's ENOENT.
  if (!bytes.ok()) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

base::Status EnableSocketBroadcast(int fd) {
  if (fd < 0) return base::SyscallErr("setsockopt", EINVAL);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return base::SyscallErr("setsockopt", errno);
  }
  return base::Ok();
}

}  // namespace zelvane::platform
