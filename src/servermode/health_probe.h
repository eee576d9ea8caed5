// The server's self-probe: one HTTPS request to its own public endpoint
// over its first LAN address, trusting only its own certificate, with a
// new connection every time. It goes the whole way a LAN client's request
// goes (the protocol split, the gate's peer and Host checks, the lock test
// and the public endpoint), so a locked library fails it too.
#pragma once

#include <chrono>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"

namespace zelvane::servermode {

extern const base::Error ErrHealthIdentityUnavailable;  // "server mode: application health identity unavailable"
extern const base::Error ErrHealthRequestUnavailable;   // "...application health request unavailable"
extern const base::Error ErrHealthRequestFailed;        // "...application health request failed"
extern const base::Error ErrHealthResponseFailed;       // "...application health response failed"
extern const base::Error ErrHealthResponseInvalid;      // "...application health response invalid"
extern const base::Error ErrHealthIdentityMismatch;     // "...application health identity mismatch"

struct HealthTarget {
  base::Bytes CertificateDER;  // the server's current certificate, the only root trusted
  std::string Address;         // its first LAN address, which the certificate must name
  int Port = 0;
  std::string ServerID;  // the persisted server id the answer must carry
};

struct HealthTimeouts {
  std::chrono::milliseconds Connect{2000};
  std::chrono::milliseconds Handshake{2000};
  std::chrono::milliseconds Request{3000};
};

// Empty on a healthy answer: 200, a body of at most 16,384 bytes, JSON
// with the persisted serverId and the state "Running".
base::Status ProbeApplicationHealth(const base::Context& ctx, const HealthTarget& target,
                                    const HealthTimeouts& limits = {});

}  // namespace zelvane::servermode
