// The stand-in systemd and polkit on an open private D-Bus daemon, as a
// program for the window tests: zelvane_fake_systemd UNIT_DIR STATE_DIR
// reads units from UNIT_DIR, keeps the services' folders and output under
// STATE_DIR, prints the bus address on one line and serves until SIGTERM,
// SIGINT or SIGHUP. The program under test reaches it through the places
// its test switch reads; the machine's own systemd is never asked.
#include <cstdio>

#include "platform/testing/fake_systemd.h"
#include "platform/testing/stand_in_program.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s UNIT_DIR STATE_DIR\n", argv[0]);
    return 2;
  }
  const sigset_t stop = zelvane::platform::testing::blockStopSignals();
  zelvane::platform::testing::OpenBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  zelvane::platform::testing::FakeSystemd fake({bus.address, argv[1], argv[2]});
  if (!fake.ok()) {
    std::fprintf(stderr, "the stand-in systemd did not take its name\n");
    return 1;
  }
  return zelvane::platform::testing::serveUntilStopped(stop, bus.address);
}
