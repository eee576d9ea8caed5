// The steps of the resume that have nothing to resume yet: no Fast Mode
// operation or Secure restore record is written.
#include "catalogue/catalogue.h"
#include "library/service.h"
#include "library/startup.h"

namespace zelvane::library {

base::Status Service::resumeFastOperationsLocked(const base::Context&, ResumeReport&) { return base::Ok(); }

base::Status Service::resumeSecureOperationsLocked(const base::Context&, ResumeReport&) { return base::Ok(); }

}  // namespace zelvane::library
