// The LAN inspection's records and helpers that discovery uses.
#pragma once

#include "discovery/lan_interim.h"
