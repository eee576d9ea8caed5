// A Secure Mode item opened for reading.
#pragma once

#include <memory>
#include <vector>

#include "base/io.h"
#include "catalogue/assets.h"
#include "catalogue/roots.h"
#include "cryptofile/reader.h"
#include "library/service.h"

namespace zelvane::library {

// Closers in the order the caller closes them (the protected file, the
// file handle, the shared lease). Until they are closed the lease keeps the
// object from being replaced.
struct Service::openedAsset {
  std::shared_ptr<cryptofile::File> file;
  std::vector<std::shared_ptr<base::Closer>> closers;
  catalogue::Asset asset;
  catalogue::StorageRoot root;
};

}  // namespace zelvane::library
