// What announces a running server on the LAN (DNS-SD and the broadcast
// responder): the controller starts one through its advertise hook once the
// listeners serve, and shuts it down when the server stops or fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelvane::servermode {

struct LANAddress;
struct ServerIdentity;

class advertiser {
public:
  virtual ~advertiser() = default;
  // Stops every announcement; called once by the controller.
  virtual base::Status Shutdown() = 0;
};

// The optional report of an advertiser: the methods that came up and the
// warnings of those that did not. The controller asks for it by
// dynamic_cast; an advertiser without it reports two empty lists.
class discoveryStatusReporter {
public:
  virtual ~discoveryStatusReporter() = default;
  virtual void discoveryStatus(std::vector<std::string>& methods, std::vector<std::string>& warnings) const = 0;
};

// Starts the announcements of the server with this identity on this port
// and these eligible addresses.
using advertiseHook = std::function<base::Result<std::unique_ptr<advertiser>>(
    const ServerIdentity& identity, std::uint16_t port, const std::vector<LANAddress>& addresses)>;

}  // namespace zelvane::servermode
