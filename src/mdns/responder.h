// An mDNS responder for one DNS-SD service on one interface. It shares
// port 5353 with any other responder on the machine (avahi-daemon): its
// socket is bound to the group address, not 0.0.0.0, so unicast datagrams
// to the port are never taken from the other; it joins the group on its
// own interface only and, with IP_MULTICAST_ALL off and IP_PKTINFO on,
// answers only what arrived there.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/result.h"
#include "mdns/records.h"
#include "mdns/socket.h"

namespace zelvane::mdns {

struct ResponderConfig {
  int ifindex = 0;
  // The interface's own addresses with their masks; the first is the
  // source of unicast answers. Unicast answers go only to askers inside
  // one of them, never to a spoofed address elsewhere.
  std::vector<Subnet> subnets;
  ServiceRecords records;
  // Steady readings for the once-a-second limit; null means the system's.
  base::Clock* clock = nullptr;
  std::chrono::milliseconds announceGap{1000};
};

class Responder {
public:
  // Opens and joins the socket, then starts answering and sends two
  // announcements announceGap apart.
  static base::Result<std::unique_ptr<Responder>> Start(ResponderConfig config);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Ends the answering thread, multicasts the goodbyes (TTL 0) and closes
  // the socket. Runs once; later calls return the first result.
  base::Status Shutdown();

private:
  explicit Responder(ResponderConfig config);
  void serve();
  void handle(const Datagram& d, std::span<const std::uint8_t> bytes);
  void multicast(const Message& m);

  ResponderConfig config_;
  base::Fd sock_;
  base::Fd wake_;
  std::vector<std::uint8_t> buf_;
  MulticastLimiter limiter_;
  std::thread thread_;
  std::once_flag once_;
  base::Status result_;
};

}  // namespace zelvane::mdns
