// The package's error values. Callers recognise them through the wrap chain.
#pragma once

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::cryptofile {

// Being inline, each error is one object for the whole program. This one and the next three also
// carry a message key through localisation::Identify; those from ErrOperationCancelled on have
// only their text.
inline const base::Error ErrAuthenticationFailed = localisation::Identify(
    base::NewError("cryptofile: authentication failed"), "errors.internal_backend.cryptofile_authentication_failed");
inline const base::Error ErrFileClosed = localisation::Identify(
    base::NewError("cryptofile: file is closed"), "errors.internal_backend.cryptofile_file_is_closed");
inline const base::Error ErrInvalidFormat = localisation::Identify(
    base::NewError("cryptofile: invalid format"), "errors.internal_backend.cryptofile_invalid_format");
inline const base::Error ErrInvalidRange = localisation::Identify(
    base::NewError("cryptofile: invalid range"), "errors.internal_backend.cryptofile_invalid_range");

// contextError wraps this around the context's own cause, so match it with base::Is and not by
// text.
inline const base::Error ErrOperationCancelled = base::NewError("cryptofile: operation cancelled");
inline const base::Error ErrInvalidKey = base::NewError("cryptofile: invalid key");
inline const base::Error ErrInvalidPrivateHeader = base::NewError("cryptofile: invalid private header");
inline const base::Error ErrPlaintextSizeMismatch = base::NewError("cryptofile: plaintext size mismatch");
// Kept apart from ErrInvalidFormat: the magic matched but the version field differs.
inline const base::Error ErrUnsupportedFormatVersion = base::NewError("cryptofile: unsupported format version");
// Returned by fillPrivateNonce when its draws keep being refused.
inline const base::Error ErrPrivateNonceExhausted =
    base::NewError("cryptofile: could not generate a domain-separated private-header nonce");

}  // namespace zelvane::cryptofile
