// The stand-in firewalld and NetworkManager on a private D-Bus daemon, as a
// program for the window tests: zelvane_fake_firewall INTERFACE [CONNECTION]
// puts INTERFACE in the zone "public" (NetworkManager managing it as the
// connection CONNECTION when one is named), prints the bus address on one
// line and serves until SIGTERM, SIGINT or SIGHUP. The program under test
// is pointed at it through DBUS_SYSTEM_BUS_ADDRESS; nothing of the real
// system's firewall is touched.
#include <cstdio>

#include "platform/testing/fake_firewalld.h"
#include "platform/testing/stand_in_program.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s INTERFACE [CONNECTION]\n", argv[0]);
    return 2;
  }
  const sigset_t stop = zelvane::platform::testing::blockStopSignals();
  zelvane::platform::testing::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  zelvane::platform::testing::FakeFirewallOptions o;
  o.Zones["public"].Interfaces = {argv[1]};
  if (argc > 2) o.NMDevices[argv[1]] = argv[2];
  zelvane::platform::testing::FakeFirewall fake(bus.address, o);
  if (!fake.ok()) {
    std::fprintf(stderr, "the stand-in firewalld did not take its name\n");
    return 1;
  }
  return zelvane::platform::testing::serveUntilStopped(stop, bus.address);
}
