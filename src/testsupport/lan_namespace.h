// A private LAN for tests: the test re-runs itself inside a new user and
// network namespace (unshare -rn) where loopback is up and a veth pair
// carries 10.77.0.1/24 (the server's side, wired Ethernet) and 10.77.0.2/24
// (its peer, a virtual adapter), both ends up and running. No packet of the
// test can leave the namespace.
//
// /sys inside the namespace still shows the host's interfaces, so the
// fixture writes a sysfs tree of its own (class/net/<name>/type, device,
// tun_flags, ...) and makes it the inspection's root in the re-run process;
// a program started from the test gets the same root through the test
// switch word "--zelvane-test-sysfs-root" or the environment variable
// below.
//
// In a test:
//
//   TEST(Server, ListensOnTheLAN) {
//     ZELVANE_IN_LAN_NAMESPACE(lan);           // or (lan, options)
//     ... lan.LANAddress() is 10.77.0.1, lan.SysfsRoot() the tree ...
//   }
//
// The first run (outside) starts "unshare -rn <this binary>
// --gtest_filter=<this test>" and reports that run's result as its own:
// passed, failed (its output is shown) or skipped. Inside, the macro sets
// the namespace up and the body goes on. Where no namespace, no veth or no
// `ip` can be had, the test is skipped with the reason.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::testsupport {

inline constexpr const char* kLANInterfaceName = "zvlan0";
inline constexpr const char* kPeerInterfaceName = "zvpeer0";
inline constexpr const char* kLANAddress = "10.77.0.1";
inline constexpr const char* kPeerAddress = "10.77.0.2";
inline constexpr int kLANPrefix = 24;

// Set in every process the fixture sets up a namespace for.
inline constexpr const char* kSysfsRootEnv = "ZELVANE_NETNS_SYSFS_ROOT";

// How an interface reads in the fixture's sysfs tree.
enum class FixtureKind {
  Ethernet,  // type 1 with a device entry
  WiFi,      // type 1 with a device and a wireless entry
  Virtual,   // type 1 without a device (bridges, veth)
  Tap,       // type 1 with tun_flags (ZeroTier's and OpenVPN's taps)
  Tunnel,    // type 65534 (tun, WireGuard)
  Missing,   // no entry at all
};

// A further veth pair made after the standard one. An empty address leaves
// that end without one.
struct VethSpec {
  std::string Name;
  std::string PeerName;
  std::string Address;      // "10.147.17.5/24"
  std::string PeerAddress;  // "10.147.17.6/24"
  FixtureKind Kind = FixtureKind::Ethernet;
  FixtureKind PeerKind = FixtureKind::Virtual;
};

struct LANNamespaceOptions {
  std::vector<VethSpec> Extra;
  // Limit for the whole re-run.
  int TimeoutSeconds = 240;
  // As root: a network namespace only (unshare -n), so every uid stays
  // mapped and a child may run as another user; the test is skipped when
  // we are not root.
  bool KeepUsers = false;
};

class LANNamespace {
public:
  explicit LANNamespace(LANNamespaceOptions options = {});
  LANNamespace(const LANNamespace&) = delete;
  LANNamespace& operator=(const LANNamespace&) = delete;

  // True in the process outside, whose work ends with the re-run.
  bool Outside() const { return outside_; }
  // Outside: the re-run failed (Failure() says how and holds its output).
  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  // Either side: the test is skipped for this reason.
  bool Skipped() const { return !skipReason_.empty(); }
  const std::string& SkipReason() const { return skipReason_; }

  // Inside: the fixture's sysfs root, already the inspection's default.
  const std::string& SysfsRoot() const { return sysfsRoot_; }
  std::string LANAddress() const { return kLANAddress; }
  std::string PeerAddress() const { return kPeerAddress; }

  // Inside: runs `ip` with these arguments ("addr", "add", ...).
  base::Status Ip(const std::vector<std::string>& args) const;
  // Inside: waits up to 5 s until each named interface is up and running.
  base::Status WaitRunning(const std::vector<std::string>& names) const;
  // Inside: writes name's entry of the sysfs tree (a later veth).
  base::Status WriteSysfsEntry(const std::string& name, FixtureKind kind) const;

private:
  void runOutside(const LANNamespaceOptions& options);
  void setUpInside(const LANNamespaceOptions& options);

  bool outside_ = false;
  std::string failure_;
  std::string skipReason_;
  std::string sysfsRoot_;
  std::string ipPath_;
};

// The namespace's whole set-up for a process that is already inside one
// (the command form uses it): loopback, the standard pair and the extra
// ones up and running, their sysfs entries under sysfsRoot. Skip is set
// when the failure means this machine cannot have the namespace's veth (or
// has no `ip`), as opposed to a fault.
struct LANNamespaceSetUp {
  base::Error Err;
  bool Skip = false;
};
LANNamespaceSetUp SetUpLANNamespace(const LANNamespaceOptions& options, const std::string& sysfsRoot,
                                    std::string* ipPath = nullptr);

// The environment variable that tells a re-run process it is inside (it
// names the re-run's folder).
inline constexpr const char* kNamespaceDirEnv = "ZELVANE_NETNS_DIR";

}  // namespace zelvane::testsupport

// Re-runs the current test in a namespace of its own (see above). The
// variable named by the first argument is the fixture; an optional second
// argument gives its LANNamespaceOptions.
#define ZELVANE_IN_LAN_NAMESPACE(var, ...)                                       \
  ::zelvane::testsupport::LANNamespace var{__VA_ARGS__};                         \
  if (var.Skipped()) GTEST_SKIP() << var.SkipReason();                           \
  if (var.Outside()) {                                                           \
    if (var.Failed()) ADD_FAILURE() << var.Failure();                            \
    return;                                                                      \
  }
