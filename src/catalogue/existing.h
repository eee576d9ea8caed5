// Opening the catalogue of a library that exists (its profile says so). It
// is never created or started afresh: SQLite itself would answer a missing
// file by creating it, an empty one by writing a new database into it, and
// a write-ahead log whose frames stop checking by dropping everything from
// the first bad frame on, each turning a damaged catalogue into an empty or
// older library without a word. Here each of them is refused with an error
// of its own before anything is written, and so is a catalogue sealed for
// another profile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "catalogue/catalogue.h"
#include "localisation/localisation.h"
#include "secureblob/secureblob.h"

namespace zelvane::catalogue {

inline const base::Error ErrCatalogueMissing = localisation::Identify(
    base::NewError("catalogue: the catalogue file is missing"), "errors.internal_backend.catalogue_missing");
inline const base::Error ErrCatalogueEmpty = localisation::Identify(
    base::NewError("catalogue: the catalogue file is empty"), "errors.internal_backend.catalogue_empty");
inline const base::Error ErrCatalogueDamaged = localisation::Identify(
    base::NewError("catalogue: the catalogue file or its log is damaged"), "errors.internal_backend.catalogue_damaged");
inline const base::Error ErrCatalogueForeign =
    localisation::Identify(base::NewError("catalogue: the catalogue does not belong to this profile"),
                           "errors.internal_backend.catalogue_foreign");

// Opens (and migrates) the catalogue at path as OpenWithOptions does, once
// the file and its log have been read and found whole, and its key ring
// opens under key. ErrCatalogueMissing, ErrCatalogueEmpty (no schema),
// ErrCatalogueDamaged (no database, cut short, or a log that lost
// committed frames) and ErrCatalogueForeign leave the files as they were.
base::Result<std::unique_ptr<Catalogue>> OpenExisting(const std::string& path, const secureblob::Key& key,
                                                      const OpenOptions& options = {});

// The read-only look at the file and its log; touches nothing.
base::Status inspectExistingCatalogue(const std::string& path);

// Whether a sealed vault-key row opens under key.
bool vaultKeyRowOpens(const secureblob::Key& key, std::string_view id, base::ByteView sealed);

}  // namespace zelvane::catalogue
