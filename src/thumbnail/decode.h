// Still-image decoding in the formats the library shows: JPEG, PNG, GIF
// (first frame), BMP (uncompressed 8, 24 and 32 bits), TIFF and WebP. A
// decode gives 8-bit non-premultiplied RGBA; a header read gives the size
// without decoding. Pictures above 100 megapixels are refused from their
// header, before any pixel memory is taken.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"

namespace zelvane::thumbnail {

inline constexpr std::int64_t kMaxDecodePixels = 100'000'000;

struct Image {
  std::string Format;  // "jpeg", "png", "gif", "bmp", "tiff" or "webp"
  int Width = 0;
  int Height = 0;
  base::Bytes Pixels;  // Width * Height * 4 bytes, rows top to bottom
};

struct ImageConfig {
  std::string Format;
  int Width = 0;
  int Height = 0;
};

// The format (told by its first bytes) and the size of the picture in r,
// which holds size bytes. Reads only the header. ErrCandidateDecode when the
// format is unknown or the header is malformed.
base::Result<ImageConfig> DecodeConfig(const base::ReaderAt& r, std::int64_t size);

// The whole picture; ErrCandidateDecode on any failure, also for a picture
// above kMaxDecodePixels.
base::Result<Image> Decode(base::ByteView data);

}  // namespace zelvane::thumbnail
