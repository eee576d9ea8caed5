// Steps of the lock and unlock paths that have nothing to do: there is no
// Shared Vault ceremony and no vault device list to keep.
#include "library/service.h"

namespace zelvane::library {

void Service::cancelVaultCeremonies(const std::string&) {}

base::Status Service::ensureLocalVaultDevice(const base::Context&) { return base::Ok(); }

}  // namespace zelvane::library
