// Steps of the lock and unlock paths that have nothing to do: there is no
// Shared Vault ceremony and no vault device list to keep; and Fast Mode
// protection in place, which its journal will bring.
#include "catalogue/assets.h"
#include "catalogue/media_index.h"
#include "catalogue/roots.h"
#include "library/service.h"

namespace zelvane::library {

namespace {

const base::Error ErrFastProtectionNotAvailable = base::NewError("library: Fast Mode protection is not available yet");

}  // namespace

// Until the Fast Mode journal is built each Fast Mode file of a folder run
// fails on its own; the run goes on with the next file.
base::Result<catalogue::Asset> Service::prepareFastProtectionLocked(const base::Context&, const ImportProgressFunc&,
                                                                    std::int64_t, std::int64_t,
                                                                    const catalogue::StorageRoot&,
                                                                    const catalogue::IndexedMedia&) {
  return ErrFastProtectionNotAvailable;
}

void Service::cancelVaultCeremonies(const std::string&) {}

base::Status Service::ensureLocalVaultDevice(const base::Context&) { return base::Ok(); }

}  // namespace zelvane::library
