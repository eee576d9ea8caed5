/*
 * Turns what the book reader reports into the catalogue's record, with title and author cleaned; a
 * book that cannot be opened gives an empty record.
 */
#include "bookfile/bookfile.h"
#include "mediameta/internal.h"
#include "mediameta/mediameta.h"

namespace zelvane::mediameta {

namespace {
constexpr std::size_t kMaxBookText = 512;
constexpr std::size_t kMaxCover = 12582912;
}  // namespace

catalogue::BookMetadata extractBook(const base::ReaderAt& file, std::int64_t size, std::string_view format) {
  catalogue::BookMetadata out;
  auto reader = bookfile::Open(&file, size, format);
  if (!reader.ok()) return out;
  bookfile::Metadata meta = (*reader)->Metadata();
  out.Title = cleanText(meta.Title, kMaxBookText);
  out.Author = cleanText(meta.Author, kMaxBookText);
  out.ChapterCount = static_cast<std::int64_t>(meta.Chapters.size());
  out.CoverMIME = meta.CoverMIME;
  // A cover above the limit is left out whole; the copy must come before the wipe below.
  if (meta.Cover.size() <= kMaxCover) out.Cover = meta.Cover;
  base::Wipe(meta.Cover);
  return out;
}

}  // namespace zelvane::mediameta
