/*
 * Sends an open file to the one reader that fits its media type, so at most one group of result
 * fields is filled. Pictures are handled here from their header, audio and books by extractAudio
 * and extractBook, which both pass their texts through cleanText.
 */
#include "mediameta/mediameta.h"

#include "base/text.h"
#include "mediameta/internal.h"
#include "thumbnail/decode.h"
#include "thumbnail/orientation.h"

namespace zelvane::mediameta {

namespace {

struct imageFacts {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int orientation = 0;
};

imageFacts extractImage(const base::ReaderAt& file, std::int64_t size, std::string_view format) {
  auto config = thumbnail::DecodeConfig(file, size);
  if (!config.ok()) return {};
  // Orientation starts at 1, the upright value, and only a JPEG can change it.
  imageFacts out{config->Width, config->Height, 1};
  if (format == "JPEG") {
    base::Bytes head(kOrientationWindow);
    const std::size_t n = base::ReadFullAt(file, head, 0).n;
    // Only the n bytes really read are searched, as a file may be shorter than the window.
    out.orientation = thumbnail::jpegEXIFOrientation(base::ByteView(head).first(n));
  }
  return out;
}

}  // namespace

std::string cleanText(std::string_view text, std::size_t limit) {
  const std::string valid = base::ReplaceInvalidUTF8(text);
  std::string joined;
  for (std::string_view word : base::Fields(valid)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') continue;
    out.push_back(c);
  }
  // The cut comes last, so the limit counts the final bytes, including the three that each
  // replacement character takes.
  return std::string(base::CutUTF8(out, limit));
}

ExtractedMetadata Extract(const base::ReaderAt& file, std::int64_t size, std::string_view name,
                          const mediafile::Capability& capability) {
  ExtractedMetadata out;
  if (capability.MediaType == mediafile::TypeImage) {
    imageFacts img = extractImage(file, size, capability.Format);
    out.Width = img.width;
    out.Height = img.height;
    out.Orientation = img.orientation;
  } else if (capability.MediaType == mediafile::TypeAudio) {
    out.Audio = extractAudio(file, size, name);
  } else if (capability.MediaType == mediafile::TypeBook &&
             (capability.Format == "EPUB" || capability.Format == "CBZ")) {
    out.Book = extractBook(file, size, capability.Format);
  }
  return out;
}

}  // namespace zelvane::mediameta
