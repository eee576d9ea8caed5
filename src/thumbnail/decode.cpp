// The C decoders report errors by longjmp (libjpeg, libpng). Every function
// that calls setjmp, and every callback a longjmp can leave, holds only
// trivially destructible locals; pixel memory comes from an allocator the
// C++ caller owns, called outside the C libraries' frames.
#include "thumbnail/decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include "thumbnail/errors.h"

namespace zelvane::thumbnail {

namespace {

// A sequential view of a positioned source.
struct cursor {
  // Borrowed, so the reader must outlive the cursor and the library handle that reads through it.
  const base::ReaderAt* r;
  std::int64_t size;
  std::int64_t pos;

  // Clamps the request to what is left before size, so a short count means the end of the source
  // or a read that stopped early. With size 100 and pos 90, a request for 64 bytes is cut to 10. A
  // position outside the source gives 0, which lets the skip and seek callbacks move past the end
  // without a check of their own.
  std::size_t read(void* buf, std::size_t n) {
    if (pos < 0 || pos >= size) return 0;
    if (static_cast<std::int64_t>(n) > size - pos) n = static_cast<std::size_t>(size - pos);
    std::size_t got = base::ReadFullAt(*r, base::MutableByteView(static_cast<std::uint8_t*>(buf), n), pos).n;
    pos += static_cast<std::int64_t>(got);
    return got;
  }
};

// Pixel memory, owned by the caller's frame. Returns null when the picture
// may not be decoded or the memory is not there.
struct pixelSink {
  // Null in a header-only job, so a decoder must return its size before it calls take.
  base::Bytes* out;
  std::uint8_t* take(std::int64_t w, std::int64_t h) {
    // Both sides are at most INT32_MAX at the callers, so the product fits in 64 bits and can be
    // compared with the limit.
    if (w <= 0 || h <= 0 || w * h > kMaxDecodePixels) return nullptr;
    try {
      // Four bytes per pixel, zeroed: a 3 by 2 picture takes 24 bytes. Pixels a decoder leaves
      // unwritten stay transparent black, and some branches below rely on the zeroed colour bytes.
      out->assign(static_cast<std::size_t>(w * h * 4), 0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return out->data();
  }
};

// The state one decode shares between its entry point, its format function and the library
// callbacks. The format function fills width and height, and the entry point trusts them only when
// that function returned true.
struct decodeJob {
  cursor cur;
  bool headerOnly;
  pixelSink sink;
  int width;
  int height;
};

// The same limit as take, tested early so that an oversized picture is refused before the
// decompressor is started.
bool tooLarge(std::int64_t w, std::int64_t h) { return w <= 0 || h <= 0 || w * h > kMaxDecodePixels; }

// ---- JPEG ----

struct jpegError {
  // Must stay the first member: the library keeps a pointer to it, and jpegErrorExit casts that
  // pointer back to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// The library requires that this handler does not return. The jump lands in the setjmp branch of
// runJpeg, which frees the decompressor.
void jpegErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<jpegError*>(c->err)->jump, 1); }
// Warnings are dropped here, so damage the library can recover from does not end the decode.
void jpegEmit(j_common_ptr, int) {}
void jpegOutput(j_common_ptr) {}

constexpr std::size_t kJpegChunk = 16384;

struct jpegSource {
  // First member for the same reason as in jpegError: the callbacks cast the library's source
  // pointer back to jpegSource.
  jpeg_source_mgr pub;
  cursor* cur;
  JOCTET buf[kJpegChunk];
};

// Nothing to prepare, because runJpeg hands over an empty buffer and the first access calls
// jpegFill.
void jpegInit(j_decompress_ptr) {}
void jpegTerm(j_decompress_ptr) {}

// Refills the buffer from the cursor. It returns TRUE even at the end of the data, since FALSE
// would tell the library to suspend and wait for more input.
boolean jpegFill(j_decompress_ptr c) {
  auto* src = reinterpret_cast<jpegSource*>(c->src);
  std::size_t n = src->cur->read(src->buf, kJpegChunk);
  if (n == 0) {
    // The data ended early: an end-of-image marker ends the decode as the
    // library expects instead of an error.
    src->buf[0] = 0xFF;
    src->buf[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buf;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

// Uses up buffered bytes first and moves the cursor for the rest. With 100 bytes buffered,
// skipping 300 empties the buffer and advances the cursor by 200.
void jpegSkip(j_decompress_ptr c, long count) {
  auto* src = reinterpret_cast<jpegSource*>(c->src);
  if (count <= 0) return;
  const auto n = static_cast<std::size_t>(count);
  if (n <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
    return;
  }
  // This may pass the end of the source; the next jpegFill then reads nothing and supplies the end
  // marker.
  src->cur->pos += static_cast<std::int64_t>(n - src->pub.bytes_in_buffer);
  src->pub.bytes_in_buffer = 0;
}

bool runJpeg(decodeJob* job) {
  jpeg_decompress_struct cinfo;
  jpegError err;
  jpegSource src;
  // Zeroed so that the destroy call in the error branch finds no memory manager to free if
  // creation itself fails.
  std::memset(&cinfo, 0, sizeof cinfo);
  // The error manager has to be in place before jpeg_create_decompress, which can already report
  // an error through it.
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.emit_message = jpegEmit;
  err.pub.output_message = jpegOutput;
  // Set before the first library call that can fail. Variables assigned after this point, such as
  // pixels, must not be read in this branch, as their values are indeterminate after the jump.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  src.pub.init_source = jpegInit;
  src.pub.fill_input_buffer = jpegFill;
  src.pub.skip_input_data = jpegSkip;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = jpegTerm;
  // Zero bytes in the buffer makes the library call jpegFill before it touches next_input_byte.
  src.pub.bytes_in_buffer = 0;
  src.pub.next_input_byte = nullptr;
  src.cur = &job->cur;
  cinfo.src = &src.pub;
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  job->width = static_cast<int>(cinfo.image_width);
  job->height = static_cast<int>(cinfo.image_height);
  // A header-only job succeeds here even when the picture is over the pixel limit; a full decode
  // of the same picture fails.
  if (job->headerOnly || tooLarge(job->width, job->height)) {
    jpeg_destroy_decompress(&cinfo);
    return job->headerOnly;
  }
  // The library does not convert CMYK or YCCK to RGB, so these are read as four-channel CMYK and
  // folded to RGB after the last row. The other colour spaces are asked for as RGBA directly.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  // The rows are written with a stride of width times four, so any other component count or a
  // scaled size would not match the buffer.
  if (cinfo.output_components != 4 || static_cast<int>(cinfo.output_width) != job->width ||
      static_cast<int>(cinfo.output_height) != job->height) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  std::uint8_t* pixels = job->sink.take(job->width, job->height);
  if (pixels == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const std::size_t stride = static_cast<std::size_t>(job->width) * 4;
  // The library advances output_scanline itself with each row it delivers, which is what ends the
  // loop.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels + cinfo.output_scanline * stride;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
  }
  if (cmyk) {
    // Adobe's CMYK JPEGs store the inks inverted, as the library gives them.
    const std::size_t n = stride * static_cast<std::size_t>(job->height);
    for (std::size_t i = 0; i < n; i += 4) {
      // Inverted inks mean 255 is no ink, so each channel is scaled by K: a channel of 200 with K
      // at 128 gives 200 * 128 / 255 = 100. K is read first because its byte becomes the alpha.
      const unsigned k = pixels[i + 3];
      pixels[i] = static_cast<std::uint8_t>(pixels[i] * k / 255);
      pixels[i + 1] = static_cast<std::uint8_t>(pixels[i + 1] * k / 255);
      pixels[i + 2] = static_cast<std::uint8_t>(pixels[i + 2] * k / 255);
      pixels[i + 3] = 0xFF;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// ---- PNG ----

void pngError(png_structp p, png_const_charp) { png_longjmp(p, 1); }
void pngWarning(png_structp, png_const_charp) {}

// libpng expects exactly n bytes or an error. On a short read png_error does not return; it goes
// through pngError to the setjmp branch in runPng.
void pngRead(png_structp p, png_bytep data, png_size_t n) {
  auto* cur = static_cast<cursor*>(png_get_io_ptr(p));
  const bool whole = cur->read(data, n) == n;
  if (!whole) png_error(p, "unexpected end of data");
}

// The size from the IHDR chunk, which must come first.
bool pngSize(decodeJob* job) {
  // Holds the 8-byte signature, the chunk length and type at 8 and 12, and the width and height at
  // 16 and 20.
  std::uint8_t h[24];
  // The chunk must announce 13 bytes and be IHDR. The signature is not compared here, since sniff
  // has already matched it to choose this format.
  if (job->cur.read(h, sizeof h) != sizeof h || std::memcmp(h + 8, "\0\0\0\x0dIHDR", 8) != 0) return false;
  // Big-endian: the bytes 00 00 01 2C give 300.
  auto be32 = [&](int at) {
    return (std::uint32_t{h[at]} << 24) | (std::uint32_t{h[at + 1]} << 16) | (std::uint32_t{h[at + 2]} << 8) | h[at + 3];
  };
  const std::uint32_t w = be32(16), ht = be32(20);
  // A larger side would not fit the int fields of the job. The pixel limit is not applied, as only
  // the size is wanted.
  if (w == 0 || ht == 0 || w > INT32_MAX || ht > INT32_MAX) return false;
  job->width = static_cast<int>(w);
  job->height = static_cast<int>(ht);
  return true;
}

bool runPng(decodeJob* job) {
  // The size alone needs no libpng state, so it is read straight from the first bytes.
  if (job->headerOnly) return pngSize(job);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // png and info are set before this call and not changed until they are destroyed, so they still
  // hold their values after a jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &job->cur, pngRead);
  // The pixel count is guarded below; the library's own limit of one
  // million per side would refuse pictures that fit it.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  job->width = static_cast<int>(png_get_image_width(png, info));
  job->height = static_cast<int>(png_get_image_height(png, info));
  if (job->headerOnly || tooLarge(job->width, job->height)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return job->headerOnly;
  }
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // The transformations from here on bring every colour type and depth to four 8-bit channels,
  // RGBA. They must be requested before png_read_update_info, which fixes the row layout.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Transparency in a tRNS chunk becomes a real alpha channel, so the opaque filler below must
  // then be left out.
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (transparency) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !transparency) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  // Gives 7 for an interlaced picture and 1 otherwise, so the same loop serves both.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Confirms that the transformations produced four bytes per pixel before rows are written into a
  // buffer sized for that.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(job->width) * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  std::uint8_t* pixels = job->sink.take(job->width, job->height);
  if (pixels == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const std::size_t stride = static_cast<std::size_t>(job->width) * 4;
  // Each interlace pass goes over all rows and adds its pixels to what earlier passes wrote, so
  // the rows must stay in place between passes.
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < job->height; ++y) png_read_row(png, pixels + static_cast<std::size_t>(y) * stride, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- GIF ----

int gifRead(GifFileType* g, GifByteType* buf, int n) {
  if (n <= 0) return 0;
  return static_cast<int>(static_cast<cursor*>(g->UserData)->read(buf, static_cast<std::size_t>(n)));
}

// Closes the file on every return path. A destructor works here because giflib reports errors
// through return values, not by jumping.
struct gifCloser {
  GifFileType* g;
  ~gifCloser() {
    if (g != nullptr) DGifCloseFile(g, nullptr);
  }
};

bool runGif(decodeJob* job) {
  int error = 0;
  gifCloser gif{DGifOpen(&job->cur, gifRead, &error)};
  if (gif.g == nullptr) return false;
  GifFileType* g = gif.g;
  if (job->headerOnly) {
    job->width = g->SWidth;
    job->height = g->SHeight;
    return job->width > 0 && job->height > 0;
  }
  // Palette indices are unsigned bytes, so -1 matches none of them and means no transparent
  // colour.
  int transparent = -1;
  // Walks the records up to the first image and returns once it is decoded; later frames are not
  // read. Reaching the terminator first means there was no image.
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) != GIF_OK) return false;
    if (type == TERMINATE_RECORD_TYPE) return false;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) != GIF_OK) return false;
      // ext[0] is the block length, bit 0 of ext[1] says whether a transparent index is given, and
      // ext[4] is that index. A later control block replaces the setting of an earlier one.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of the extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) != GIF_OK) return false;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) != GIF_OK) return false;
    const GifImageDesc& desc = g->Image;
    job->width = desc.Width;
    job->height = desc.Height;
    // A colour map local to the image takes precedence over the global one.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : g->SColorMap;
    if (map == nullptr) return false;
    std::uint8_t* pixels = job->sink.take(job->width, job->height);
    if (pixels == nullptr) return false;
    std::vector<GifPixelType> line(static_cast<std::size_t>(job->width));
    // Takes the next line from the stream and stores it as row y. The stream only moves forward,
    // so calls must follow the order in which the file stores the rows.
    auto fill = [&](int y) -> bool {
      if (DGifGetLine(g, line.data(), job->width) != GIF_OK) return false;
      std::uint8_t* row = pixels + static_cast<std::size_t>(y) * job->width * 4;
      for (int x = 0; x < job->width; ++x) {
        const int idx = line[static_cast<std::size_t>(x)];
        std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
        if (idx == transparent) {
          px[0] = px[1] = px[2] = px[3] = 0;
        } else if (idx < map->ColorCount) {
          px[0] = map->Colors[idx].Red;
          px[1] = map->Colors[idx].Green;
          px[2] = map->Colors[idx].Blue;
          px[3] = 0xFF;
        } else {
          // An index beyond the colour map becomes opaque black, since take left the colour bytes
          // at zero.
          px[3] = 0xFF;
        }
      }
      return true;
    };
    // Interlaced rows arrive in four passes. For a height of 10 they are 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9.
    if (desc.Interlace) {
      static constexpr int kOffset[] = {0, 4, 2, 1};
      static constexpr int kJump[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kOffset[pass]; y < job->height; y += kJump[pass]) {
          if (!fill(y)) return false;
        }
      }
    } else {
      for (int y = 0; y < job->height; ++y) {
        if (!fill(y)) return false;
      }
    }
    return true;
  }
}

// ---- BMP ----

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before the shift, so a top byte of 0x80 or more does not overflow a
  // signed int.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool runBmp(decodeJob* job) {
  // Room for the 14-byte file header, a 40-byte info header and the four channel masks that follow
  // it. A file may be shorter, but not under 54 bytes, which is the first two parts.
  std::uint8_t h[70] = {};
  const std::size_t got = job->cur.read(h, sizeof h);
  if (got < 54 || h[0] != 'B' || h[1] != 'M') return false;
  const std::uint32_t pixelOffset = le32(h + 10);
  const std::uint32_t infoSize = le32(h + 14);
  if (infoSize != 40 && infoSize != 108 && infoSize != 124) return false;
  const auto width = static_cast<std::int32_t>(le32(h + 18));
  const auto rawHeight = static_cast<std::int32_t>(le32(h + 22));
  const std::uint16_t planes = le16(h + 26);
  const std::uint16_t bits = le16(h + 28);
  const std::uint32_t compression = le32(h + 30);
  const std::uint32_t coloursUsed = le32(h + 46);
  // INT32_MIN is refused because its magnitude does not fit the int height of the job.
  if (planes != 1 || width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) return false;
  // A negative height marks rows stored from the top down; a positive one means the bottom row
  // comes first.
  const bool topDown = rawHeight < 0;
  const std::int64_t height = topDown ? -std::int64_t{rawHeight} : rawHeight;
  // Uncompressed 8, 24 and 32 bits; 32 bits may name its channel masks, and
  // only the standard ones carry alpha.
  bool alpha = false;
  if (compression == 3) {
    if (bits != 32 || infoSize < 108 || got < 70) return false;
    // These masks put the bytes in the file as blue, green, red, alpha, which is the order the
    // pixel loop assumes.
    if (le32(h + 54) != 0x00FF0000 || le32(h + 58) != 0x0000FF00 || le32(h + 62) != 0x000000FF ||
        le32(h + 66) != 0xFF000000) {
      return false;
    }
    alpha = true;
  } else if (compression != 0 || (bits != 8 && bits != 24 && bits != 32)) {
    return false;
  }
  // As with JPEG, the size of a picture over the limit is still reported to a header-only job.
  if (tooLarge(width, height)) {
    if (job->headerOnly && width > 0 && height > 0 && height <= INT32_MAX) {
      job->width = width;
      job->height = static_cast<int>(height);
      return true;
    }
    return false;
  }
  job->width = width;
  job->height = static_cast<int>(height);
  if (job->headerOnly) return true;

  std::uint8_t palette[256][4] = {};
  std::uint32_t paletteSize = 0;
  if (bits == 8) {
    // Zero means the full 256 entries. With a 40-byte info header the palette then runs from 54 to
    // 1078, and the pixel data may not start before that.
    paletteSize = coloursUsed == 0 ? 256 : coloursUsed;
    if (paletteSize > 256) return false;
    const std::int64_t paletteAt = 14 + std::int64_t{infoSize};
    if (paletteAt + std::int64_t{paletteSize} * 4 > std::int64_t{pixelOffset}) return false;
    job->cur.pos = paletteAt;
    if (job->cur.read(palette, paletteSize * 4) != paletteSize * 4) return false;
  }
  // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits need 15 bytes, and (120 + 31)
  // / 32 * 4 gives 16.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  // The whole pixel array must lie inside the source, which refuses a truncated file before any
  // pixel memory is taken.
  if (std::int64_t{pixelOffset} + static_cast<std::int64_t>(stride) * height > job->cur.size) return false;
  std::uint8_t* pixels = job->sink.take(width, height);
  if (pixels == nullptr) return false;
  std::vector<std::uint8_t> row(stride);
  job->cur.pos = pixelOffset;
  for (std::int64_t y = 0; y < height; ++y) {
    if (job->cur.read(row.data(), stride) != stride) return false;
    // In a bottom-up picture of height 3, file row 0 becomes output row 2.
    const std::int64_t outY = topDown ? y : height - 1 - y;
    std::uint8_t* out = pixels + static_cast<std::size_t>(outY) * static_cast<std::size_t>(width) * 4;
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint8_t* px = out + static_cast<std::size_t>(x) * 4;
      if (bits == 8) {
        const std::uint8_t idx = row[static_cast<std::size_t>(x)];
        // Palette entries are stored blue first. An index past the palette leaves the zeroed
        // colour and so shows as black.
        if (idx < paletteSize) {
          px[0] = palette[idx][2];
          px[1] = palette[idx][1];
          px[2] = palette[idx][0];
        }
        px[3] = 0xFF;
      } else {
        const std::uint8_t* in = row.data() + static_cast<std::size_t>(x) * (bits / 8);
        px[0] = in[2];
        px[1] = in[1];
        px[2] = in[0];
        // Without the masks the fourth byte of a 32-bit pixel is ignored and the pixel is opaque.
        px[3] = (bits == 32 && alpha) ? in[3] : 0xFF;
      }
    }
  }
  return true;
}

// ---- TIFF ----

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n) {
  if (n <= 0) return 0;
  return static_cast<tmsize_t>(static_cast<cursor*>(h)->read(buf, static_cast<std::size_t>(n)));
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return -1; }
// SEEK_SET leaves base at zero. Seeking past the end is allowed, and a read from there returns
// nothing.
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* cur = static_cast<cursor*>(h);
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = cur->pos;
  if (whence == SEEK_END) base = cur->size;
  const auto delta = static_cast<std::int64_t>(off);
  if (delta > INT64_MAX - base) return static_cast<toff_t>(-1);
  cur->pos = base + delta;
  return static_cast<toff_t>(cur->pos);
}
// Nothing to release: the cursor belongs to the job, which outlives the TIFF handle.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<toff_t>(static_cast<cursor*>(h)->size); }
// Zero tells the library that the source cannot be mapped, so it reads through tiffRead instead.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

struct tiffCloser {
  TIFF* t;
  ~tiffCloser() {
    if (t != nullptr) TIFFClose(t);
  }
};

bool runTiff(decodeJob* job) {
  static std::once_flag quiet;
  // The library's default handlers print to standard error.
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  tiffCloser tiff{TIFFClientOpen("image", "rm", &job->cur, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                                 tiffMap, tiffUnmap)};
  if (tiff.t == nullptr) return false;
  std::uint32_t w = 0, h = 0;
  if (TIFFGetField(tiff.t, TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(tiff.t, TIFFTAG_IMAGELENGTH, &h) != 1) {
    return false;
  }
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return false;
  job->width = static_cast<int>(w);
  job->height = static_cast<int>(h);
  if (job->headerOnly) return true;
  char message[1024];
  // Asks whether the library can convert this kind of TIFF to RGBA before pixel memory is taken.
  if (TIFFRGBAImageOK(tiff.t, message) != 1) return false;
  std::uint8_t* pixels = job->sink.take(w, h);
  if (pixels == nullptr) return false;
  static_assert(alignof(std::max_align_t) >= alignof(std::uint32_t));
  // The library writes its packed 32-bit pixels straight into the output buffer, which has the
  // same size, so no second buffer is needed.
  auto* raster = reinterpret_cast<std::uint32_t*>(pixels);
  // The orientation is given because the plain call would put the bottom row first. The final 0
  // asks the library not to stop at the first read error.
  if (TIFFReadRGBAImageOriented(tiff.t, w, h, raster, ORIENTATION_TOPLEFT, 0) != 1) return false;
  const std::size_t n = std::size_t{w} * h;
  // Unpacks each word into R, G, B, A bytes in place, whatever the byte order of the machine. The
  // word is copied out first because the four writes overwrite it.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, pixels + i * 4, 4);
    pixels[i * 4] = static_cast<std::uint8_t>(TIFFGetR(v));
    pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(v));
    pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(v));
    pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(v));
  }
  return true;
}

// ---- WebP ----

constexpr std::size_t kWebPHeader = 64;

// Needs only the leading bytes of the file, so DecodeConfig passes its short head and Decode
// passes all the data.
bool webpSize(decodeJob* job, const std::uint8_t* data, std::size_t n) {
  int w = 0, h = 0;
  if (WebPGetInfo(data, n, &w, &h) == 0 || w <= 0 || h <= 0) return false;
  job->width = w;
  job->height = h;
  return true;
}

// ---- Format choice ----

enum class format { unknown, jpeg, png, gif, bmp, tiff, webp };

// Chooses the format from the leading bytes alone. The length is tested before each comparison, so
// short or empty input ends as unknown.
format sniff(const std::uint8_t* m, std::size_t n) {
  auto starts = [&](std::string_view magic) {
    return n >= magic.size() && std::memcmp(m, magic.data(), magic.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return format::jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return format::png;
  if (starts("GIF87a") || starts("GIF89a")) return format::gif;
  if (starts("BM")) return format::bmp;
  // The length is given explicitly because these signatures contain a zero byte, which would
  // otherwise end the string early.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return format::tiff;
  // Bytes 4 to 7 hold the RIFF size and are not compared.
  if (n >= 12 && std::memcmp(m, "RIFF", 4) == 0 && std::memcmp(m + 8, "WEBP", 4) == 0) return format::webp;
  return format::unknown;
}

const char* formatName(format f) {
  switch (f) {
    case format::jpeg: return "jpeg";
    case format::png: return "png";
    case format::gif: return "gif";
    case format::bmp: return "bmp";
    case format::tiff: return "tiff";
    case format::webp: return "webp";
    case format::unknown: break;
  }
  return "";
}

bool runFormat(format f, decodeJob* job) {
  switch (f) {
    case format::jpeg: return runJpeg(job);
    case format::png: return runPng(job);
    case format::gif: return runGif(job);
    case format::bmp: return runBmp(job);
    case format::tiff: return runTiff(job);
    // WebP is decoded from memory in the entry points and does not go through the cursor, so it
    // counts as a failure here.
    case format::webp:
    case format::unknown: break;
  }
  return false;
}

}  // namespace

// Reports format and size without decoding pixels. The pixel limit is not enforced, so a size
// returned here can still be refused by Decode.
base::Result<ImageConfig> DecodeConfig(const base::ReaderAt& r, std::int64_t size) {
  std::uint8_t head[kWebPHeader] = {};
  const std::size_t n = base::ReadFullAt(r, head, 0).n;
  const format f = sniff(head, n);
  if (f == format::unknown) return ErrCandidateDecode;
  // The cursor starts at 0, so the format function reads the signature again from the beginning.
  decodeJob job{cursor{&r, size, 0}, true, pixelSink{nullptr}, 0, 0};
  const bool ok = f == format::webp ? webpSize(&job, head, n) : runFormat(f, &job);
  if (!ok || job.width <= 0 || job.height <= 0) return ErrCandidateDecode;
  return ImageConfig{formatName(f), job.width, job.height};
}

base::Result<Image> Decode(base::ByteView data) {
  const format f = sniff(data.data(), data.size());
  if (f == format::unknown) return ErrCandidateDecode;
  Image img;
  img.Format = formatName(f);
  // The job keeps a pointer to this reader, so it must stay in scope until the format function has
  // returned.
  base::BytesReader reader(data);
  decodeJob job{cursor{&reader, static_cast<std::int64_t>(data.size()), 0}, false, pixelSink{&img.Pixels}, 0, 0};
  bool ok;
  if (f == format::webp) {
    ok = webpSize(&job, data.data(), data.size());
    std::uint8_t* pixels = ok ? job.sink.take(job.width, job.height) : nullptr;
    // Decodes into the memory from take, passing its size and a stride of four bytes per pixel so
    // the library can check that the picture fits.
    ok = pixels != nullptr &&
         WebPDecodeRGBAInto(data.data(), data.size(), pixels, img.Pixels.size(), job.width * 4) != nullptr;
  } else {
    ok = runFormat(f, &job);
  }
  // Success also requires a buffer that matches the reported size, so callers can index Pixels by
  // width and height. On failure, partly decoded pixels are wiped before the error is returned.
  if (!ok || img.Pixels.size() != static_cast<std::size_t>(job.width) * static_cast<std::size_t>(job.height) * 4) {
    base::Wipe(img.Pixels);
    return ErrCandidateDecode;
  }
  img.Width = job.width;
  img.Height = job.height;
  return img;
}

}  // namespace zelvane::thumbnail
