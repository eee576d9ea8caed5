// Opaque identifiers, tokens and the correlation value that diagnostics
// carry in place of a device id. Pure functions of their inputs and the
// random source; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace zelvane::servermode {

// Prefixed to the device id before hashing it for diagnostics: 34 ASCII
// characters and a zero byte. Every stored or exported correlation value
// depends on it, so it never changes.
inline constexpr char kDeviceCorrelationLabel[] = "zelvane.servermode.device-corr.v01";
static_assert(sizeof(kDeviceCorrelationLabel) == 35, "the label is 34 characters and a zero byte");

// 16 random bytes as 32 lower-case hex digits (server, cast and attempt
// ids). random null means the system source. A failed or short read
// returns the reader's error and no id.
base::Result<std::string> GenerateOpaqueID(base::Reader* random);

// 32 random bytes as 64 lower-case hex digits (session, CSRF and grant
// tokens, pairing ids). random null means the system source. A failed or
// short read returns the reader's error and no token.
base::Result<std::string> randomToken(base::Reader* random);

// 12 lower-case hex digits: the first 6 bytes of SHA-256 over the label
// (zero byte included) followed by the id's bytes. Stable across runs.
std::string diagnosticCorrelation(std::string_view deviceID);

}  // namespace zelvane::servermode
