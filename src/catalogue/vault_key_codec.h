// The JSON form of a vault key's sealed record, written and read over
// self-wiping buffers so that the key bytes never pass through a JSON DOM
// or an ordinary string.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "catalogue/vault_keys.h"

namespace zelvane::catalogue {

// {"version":..,"key":[32 numbers],"origin_device_id":..,"origin_name":..,
//  "imported_unix_ms":..,"retired_unix_ms":..,"rekey_transaction":..}, the
// last five left out when empty. Ids that are not valid UTF-8 are refused
// (ErrInvalidRecord); the origin name has invalid bytes replaced.
// Names and ids of a key record are refused, never repaired, when they are
// not valid UTF-8.
bool vaultKeyTextValid(const VaultKeyPrivate& p);
base::Result<base::SecretBuffer> encodeVaultKeyPrivate(const VaultKeyPrivate& p);

// Reads a JSON object by the catalogue's rules (unknown keys ignored, null
// as zero, a wrong type or an out-of-range number ErrInvalidRecord).
base::Status decodeVaultKeyPrivate(base::ByteView json, VaultKeyPrivate& p);

}  // namespace zelvane::catalogue
