// The steps of the resume and the deferred start-up that have nothing to
// resume or start: no Fast Mode operation or folder record is written and
// there is no thumbnail system to initialise.
#include "catalogue/catalogue.h"
#include "library/service.h"
#include "library/startup.h"

namespace zelvane::library {

base::Status Service::resumeFastOperationsLocked(const base::Context&, ResumeReport&) { return base::Ok(); }

base::Status Service::reconcileFolderRecordsLocked(const base::Context&, ResumeReport&) { return base::Ok(); }

}  // namespace zelvane::library
