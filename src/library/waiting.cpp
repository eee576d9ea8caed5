// Steps of the lock and unlock paths that have nothing to do: there is no
// Shared Vault ceremony, no vault device list to keep and no thumbnail
// queue to add to.
#include "library/service.h"

namespace zelvane::library {


void Service::cancelVaultCeremonies(const std::string&) {}

base::Status Service::ensureLocalVaultDevice(const base::Context&) { return base::Ok(); }

void Service::enqueueThumbnailIDs(const std::vector<std::string>&) {}

}  // namespace zelvane::library
