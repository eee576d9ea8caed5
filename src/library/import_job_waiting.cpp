// Metadata extraction (image size and orientation, audio tags and artwork,
// book title, author, chapters and cover): no extractor is wired in, so an
// import records the probe's facts only.
#include "library/import_job.h"
#include "library/service.h"
#include "storage/storage.h"

namespace zelvane::library {

Service::extractedMetadata Service::extractMetadata(const base::Context&, const storage::LocalFileStorage&,
                                                    std::string_view, std::string_view, std::string_view) {
  return {};
}

}  // namespace zelvane::library
