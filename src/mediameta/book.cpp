#include "mediameta/internal.h"

namespace zelvane::mediameta {

// No book reader is wired in yet: EPUB and CBZ books keep an empty record.
catalogue::BookMetadata extractBook(const base::ReaderAt&, std::int64_t, std::string_view) { return {}; }

}  // namespace zelvane::mediameta
