// The server-mode facade's answer: the controller's status after a call,
// with the call's error.
#pragma once

#include "base/error.h"
#include "servermode/errors.h"
#include "servermode/status.h"

namespace zelvane::library {

struct ServerModeAnswer {
  servermode::Status status;
  base::Error err;
};

using servermode::networkErrorCategory;

}  // namespace zelvane::library
