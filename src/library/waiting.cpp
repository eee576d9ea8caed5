// Steps of the lock and unlock paths that have nothing to do: there is no
// Shared Vault ceremony and no vault device list to keep; the Fast Mode
// sidecar writer is built by its own feature and writes nothing until then.
#include "library/service.h"

namespace zelvane::library {

base::Status Service::writeFastPortabilityMetadata(const std::string&, const catalogue::Asset&) { return base::Ok(); }

void Service::cancelVaultCeremonies(const std::string&) {}

base::Status Service::ensureLocalVaultDevice(const base::Context&) { return base::Ok(); }

}  // namespace zelvane::library
