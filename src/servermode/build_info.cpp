#include "servermode/build_info.h"

namespace zelvane::servermode {

std::string BuildCommit() {
#ifdef ZELVANE_BUILD_COMMIT
  std::string commit = ZELVANE_BUILD_COMMIT;
  if (!commit.empty()) return commit;
#endif
  return "unavailable";
}

}  // namespace zelvane::servermode
