// Metadata extraction (image size and orientation, audio tags and artwork)
// for the import and the root refresh. The file is opened confined below its
// root (no link followed, regular files only) and reaches the extraction
// only as an open reader.
#include "library/import_job.h"
#include "library/service.h"
#include "mediafile/capability.h"
#include "mediameta/mediameta.h"
#include "storage/storage.h"

namespace zelvane::library {

Service::extractedMetadata Service::extractMetadata(const base::Context&, const storage::LocalFileStorage& store,
                                                    std::string_view rel, std::string_view mediaType,
                                                    std::string_view format) {
  // Only pictures, audio and two book formats have facts here; anything
  // else is not even opened.
  const bool wanted = mediaType == mediafile::TypeImage || mediaType == mediafile::TypeAudio ||
                      (mediaType == mediafile::TypeBook && (format == "EPUB" || format == "CBZ"));
  if (!wanted) return {};
  auto file = store.OpenRead(rel);
  if (!file.ok()) return {};
  auto size = file->Size();
  if (!size.ok()) return {};
  mediafile::Capability capability;
  capability.MediaType = std::string(mediaType);
  capability.Format = std::string(format);
  std::string name(rel);
  if (std::size_t cut = name.find_last_of("\\/"); cut != std::string::npos) name.erase(0, cut + 1);
  mediameta::ExtractedMetadata got = mediameta::Extract(*file, *size, name, capability);
  (void)file->Close();
  extractedMetadata out;
  out.imageWidth = static_cast<std::uint32_t>(got.Width);
  out.imageHeight = static_cast<std::uint32_t>(got.Height);
  out.imageOrientation = got.Orientation;
  out.audio = std::move(got.Audio);
  // A book that does not open keeps no book record.
  if (!(got.Book == catalogue::BookMetadata{})) out.book = std::move(got.Book);
  return out;
}

}  // namespace zelvane::library
