// The remote access check of a media-index entry belongs to remote access,
// which is not part of this build: until it is, every remote request for
// an item is refused.
#include "library/service.h"
#include "servermode/errors.h"

namespace zelvane::library {

base::Status Service::RemoteMedia(const base::Context&, std::string_view, std::uint64_t) {
  return servermode::ErrRefused;
}

}  // namespace zelvane::library
