// Reaches the Shared Vault ceremony's seams from tests: a cheap code
// stretch, and the joiner's probe in place of the network's (discovery
// goes through the Service's network sources).
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "library/service.h"
#include "vaultprotocol/join.h"

namespace zelvane::library {

struct vaultEnrolmentTestAccess {
  // Before the library's first vault operation.
  static void useCodeStretch(Service& s, const crypto::Argon2Params& params);
  static void setProbe(
      Service& s,
      std::function<base::Result<vaultprotocol::ProbedHost>(const base::Context&, std::string_view)> probe);
};

}  // namespace zelvane::library
