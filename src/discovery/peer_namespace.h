// The far end of the test LAN: a second network namespace holding the
// fixture's peer veth end (10.77.0.2/24), so that packets between the two
// ends cross a real link. In one namespace both addresses are local and the
// kernel drops the far end's packets as carrying a local source.
//
// Made inside the LAN namespace fixture: a holder process started under
// "unshare -nm" keeps the namespace alive; the peer end is moved there
// ("ip link set ... netns") and set up by nsenter; no sysfs is mounted
// there, so the peer's interfaces are given to the code under test rather
// than inspected.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::discovery::testing {

class PeerNamespace {
public:
  PeerNamespace() = default;
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  // Moves the fixture's peer end into a new namespace and waits until
  // both ends' operstate reads "up".
  base::Status Start(const testsupport::LANNamespace& lan);
  // Runs a program inside the peer namespace (through nsenter) and waits.
  base::Status Run(const std::vector<std::string>& argv) const;
  // Runs fn on a thread that has entered the peer namespace; the sockets
  // it makes, and the threads it starts, live there.
  void InThread(const std::function<void()>& fn) const;
  // Starts argv inside the peer namespace with pipes on its standard input
  // and output; the caller reads and writes them and calls Reap.
  struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of its standard input
    int out = -1;  // read end of its standard output
  };
  base::Result<Child> Spawn(const std::vector<std::string>& argv) const;
  static void Reap(Child& c);

  int PeerIndex() const { return peerIndex_; }

private:
  base::Result<std::string> operstate(bool peer) const;

  pid_t holder_ = -1;
  int nsFd_ = -1;
  int peerIndex_ = 0;
  std::string nsenter_;
  std::string ip_;
};

// Turns reverse-path filtering off for the calling thread's namespace
// (all, default and the named interface), so a source address from another
// subnet is let in.
base::Status SetLooseSourceCheck(const std::string& name);

// Reads what fd gives until a line ends or the time passes ("" then).
std::string ReadLine(int fd, int timeoutMs);

}  // namespace zelvane::discovery::testing
