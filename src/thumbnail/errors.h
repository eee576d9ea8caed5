// The package's error values. Callers recognise them through the wrap chain.
#pragma once

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::thumbnail {

// This error and the next carry a localisation key besides their English text; the ones below have
// the text alone. Being inline, each is one object shared by all files that include this header.
inline const base::Error ErrDependencyNotDetected =
    localisation::Identify(base::NewError("thumbnail extraction dependency not detected"),
                           "errors.settings.thumbnail_extraction_dependency_not_detected");
inline const base::Error ErrInvalidExecutable =
    localisation::Identify(base::NewError("thumbnail extraction executable is invalid"),
                           "errors.settings.thumbnail_extraction_executable_is_invalid");
inline const base::Error ErrHealthCheckFailed = base::NewError("thumbnail extraction dependency health check failed");
inline const base::Error ErrOutputLimit = base::NewError("thumbnail extraction output exceeded limit");
// Also what Extractor::Generate reports for a source URL that is not a loopback one.
inline const base::Error ErrCandidateDecode = base::NewError("thumbnail candidate could not be decoded");

}  // namespace zelvane::thumbnail
