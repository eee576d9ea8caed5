// The LAN inspection's records and helpers that discovery uses.
#pragma once

#include "servermode/lan_interfaces.h"
