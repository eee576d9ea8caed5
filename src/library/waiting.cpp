// The places where later subsystems plug into the lock and unlock paths.
// Each does nothing until its subsystem exists: there is no external
// player session, no Shared Vault ceremony, no legacy tag list and no vault
// device list to keep yet.
#include "library/service.h"

namespace zelvane::library {

void Service::stopExternalPlaybackLocked(const std::string&) {}

void Service::cancelVaultCeremonies(const std::string&) {}

base::Status Service::migrateLegacyTagsLocked(const base::Context&) { return base::Ok(); }

base::Status Service::ensureLocalVaultDevice(const base::Context&) { return base::Ok(); }

}  // namespace zelvane::library
