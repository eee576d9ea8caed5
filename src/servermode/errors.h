// The shared error values live below the server so casting can use them.
#pragma once

#include "serverhost/errors.h"
