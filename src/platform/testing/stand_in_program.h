// The frame of a stand-in service run as a program for the window tests:
// the stop signals blocked before any thread starts (so only the final
// wait takes them), the bus address printed on one line once the stand-in
// serves, then a wait for SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

namespace zelvane::platform::testing {

inline sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

inline int serveUntilStopped(const sigset_t& stop, const std::string& busAddress) {
  std::printf("%s\n", busAddress.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace zelvane::platform::testing
