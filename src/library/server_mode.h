// The server-mode facade's answer: the controller's status after a call,
// with the call's error.
#pragma once

#include "base/error.h"
#include "servermode/status.h"

namespace zelvane::library {

struct ServerModeAnswer {
  servermode::Status status;
  base::Error err;
};

// The category of a network error for the diagnostics: "none",
// "cancelled", "timeout" or "unavailable".
std::string networkErrorCategory(const base::Error& err);

}  // namespace zelvane::library
