// In-process sources between the library and the server, never
// serialised. The server closes a source's closer exactly once, also on
// every rejection path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/io.h"

namespace zelvane::servermode {

struct MediaSource {
  std::shared_ptr<const base::ReaderAt> Reader;
  std::shared_ptr<base::Closer> Closer;
  std::int64_t Size = -1;
  std::string MIMEType;
};

struct CompatibleMediaSource {
  std::shared_ptr<base::Reader> Reader;             // a live conversion
  std::shared_ptr<const base::ReaderAt> ReaderAt;  // a finished file
  std::shared_ptr<base::Closer> Closer;
  std::string MIMEType;
  std::string JobID;
  std::int64_t Size = 0;
  bool Finalised = false;
};

}  // namespace zelvane::servermode
