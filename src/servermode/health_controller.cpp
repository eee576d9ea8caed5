// The controller's self-probe: what it copies under its lock, then the
// probe of health_probe.cpp with no lock held.
#include "servermode/controller.h"
#include "servermode/health_probe.h"

namespace zelvane::servermode {

base::Status Controller::CheckApplicationHealth(const base::Context& ctx) {
  HealthTarget target;
  {
    base::MutexLock lock(mu);
    if (state_ != "Running" || port_ == 0 || addresses_.empty() || !tlsIdentity_ ||
        tlsIdentity_->CertificateDER.empty()) {
      return ErrUnavailable;
    }
    target.CertificateDER = tlsIdentity_->CertificateDER;
    target.Address = addresses_.front();
    target.Port = port_;
    target.ServerID = persisted_.Server.ID;
  }
  return ProbeApplicationHealth(ctx, target);
}

}  // namespace zelvane::servermode
