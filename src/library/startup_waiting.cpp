// The step of the resume that has nothing to resume yet: no Fast Mode
// operation record is written.
#include "catalogue/catalogue.h"
#include "library/service.h"
#include "library/startup.h"

namespace zelvane::library {

base::Status Service::resumeFastOperationsLocked(const base::Context&, ResumeReport&) { return base::Ok(); }

}  // namespace zelvane::library
