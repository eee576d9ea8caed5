#pragma once

#include "serverhost/active_source.h"
