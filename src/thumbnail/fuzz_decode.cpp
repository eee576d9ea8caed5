// Fuzzes the still-image decoders, the header reader and the JPEG
// orientation reader with one input: each must hold its bounds or refuse.
#include <png.h>
#include <webp/encode.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "base/fuzz_support.h"
#include "thumbnail/decode.h"
#include "thumbnail/orientation.h"

namespace {

using zelvane::base::FuzzSeed;

// Goes low byte first: the cast keeps only the bottom eight bits of each shifted value, so
// 0x01020304 is appended as 04 03 02 01.
void put32le(std::string& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(v >> s));
}
void put16le(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}

// Builds an uncompressed BMP. A negative h marks rows stored top to bottom, so the header keeps
// the sign while every size uses the absolute value.
std::string bmp(int w, int h, int bits) {
  // Each row is padded to a multiple of four bytes: 3 pixels at 24 bits are 72 bits, (72 + 31) /
  // 32 gives 3 words, so the stride is 12 bytes rather than 9.
  const std::size_t stride = ((static_cast<std::size_t>(w) * bits + 31) / 32) * 4;
  const std::uint32_t palette = bits == 8 ? 4 * 4 : 0;
  // The pixels start after the 14-byte file header, the 40-byte info header and the palette, so at
  // 70 for the 8-bit image and at 54 for the others.
  const std::uint32_t offset = 54 + palette;
  std::string out = "BM";
  put32le(out, offset + static_cast<std::uint32_t>(stride * static_cast<std::size_t>(h < 0 ? -h : h)));
  put32le(out, 0);
  put32le(out, offset);
  put32le(out, 40);
  put32le(out, static_cast<std::uint32_t>(w));
  put32le(out, static_cast<std::uint32_t>(h));
  put16le(out, 1);
  put16le(out, static_cast<std::uint32_t>(bits));
  put32le(out, 0);
  put32le(out, 0);
  put32le(out, 0);
  put32le(out, 0);
  // The number of palette colours has to be given here, since zero in an 8-bit BMP stands for the
  // full 256 and the pixel bytes would then be taken for palette entries.
  put32le(out, bits == 8 ? 4 : 0);
  put32le(out, 0);
  for (std::uint32_t i = 0; i < palette; ++i) out.push_back(static_cast<char>(i * 16));
  // Values stay from 0 to 3, so at 8 bits each index falls inside the four-colour palette.
  for (std::size_t i = 0; i < stride * static_cast<std::size_t>(h < 0 ? -h : h); ++i) out.push_back(static_cast<char>(i % 4));
  return out;
}

// Writes a PNG into memory through libpng. The interlaced case takes another path for its pixels,
// because its passes go over the whole picture more than once.
std::string png(int w, int h, int colour, int depth, bool interlace) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(
      p, &out,
      [](png_structp s, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(s))->append(reinterpret_cast<const char*>(d), n);
      },
      nullptr);
  png_set_IHDR(p, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), depth, colour,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette and its transparency must be set before png_write_info, which writes their chunks.
  // Only the first colour gets an alpha; entries beyond the tRNS list count as opaque.
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    png_set_PLTE(p, info, palette, 4);
    png_byte alpha[1] = {128};
    png_set_tRNS(p, info, alpha, 1, nullptr);
  }
  png_write_info(p, info);
  // Asking libpng covers depths below a byte and above one: 7 pixels at 2 bits are 14 bits, so 2
  // bytes, and 3 grey pixels at 16 bits take 6.
  const std::size_t rowBytes = png_get_rowbytes(p, info);
  std::vector<png_byte> row(rowBytes);
  for (int y = 0; y < h; ++y) {
    for (std::size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<png_byte>((i + static_cast<std::size_t>(y)) & 0x3);
    if (!interlace) png_write_row(p, row.data());
  }
  // All row pointers name the one buffer, which still holds the values of the last y. Every row of
  // an interlaced seed is therefore the same, and no full picture has to be stored.
  if (interlace) {
    std::vector<png_bytep> rows(static_cast<std::size_t>(h), row.data());
    png_write_image(p, rows.data());
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// Compresses a generated pattern with libjpeg. An orientation of 0 leaves the EXIF segment out;
// another value is stored in it as given.
std::string jpeg(int w, int h, bool grey, bool progressive, int orientation) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // The library allocates the output and may replace it as it grows, so mem and size are final
  // only after jpeg_finish_compress. The buffer is then ours to free.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. The progressive scan script comes
  // after, as the defaults would reset it.
  jpeg_set_defaults(&c);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (orientation != 0) {
    const unsigned char exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1,
                                  0, 0, 0, static_cast<unsigned char>(orientation), 0, 0, 0, 0, 0, 0, 0};
    // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline, which
    // also puts the segment ahead of the scan, where jpegEXIFOrientation looks.
    jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof exif);
  }
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * (grey ? 1 : 3));
  while (c.next_scanline < c.image_height) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>((i * 7 + c.next_scanline) & 0xFF);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<const char*>(mem), size);
  std::free(mem);
  return out;
}

// Encodes a pattern whose bytes wrap at 256, so alpha varies along with the colours. The result is
// copied into a string because the encoder's buffer has to go back through WebPFree.
std::string webp(int w, int h, bool lossless) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 13);
  std::uint8_t* out = nullptr;
  const std::size_t n = lossless ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out)
                                 : WebPEncodeRGBA(rgba.data(), w, h, w * 4, 75, &out);
  std::string s(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return s;
}

// A 2 by 2 GIF with a global palette, transparency and one interlaced
// frame.
std::string gif() {
  const unsigned char bytes[] = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                                 0x21, 0xF9, 4, 1, 0, 0, 1, 0, 0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x40, 2, 3, 0x44,
                                 0x34, 0x05, 0, 0x3B};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// An uncompressed 2 by 2 RGB TIFF, little-endian.
std::string tiff() {
  std::string out = "II";
  put16le(out, 42);
  put32le(out, 8);
  const std::uint32_t entries = 9;
  // The offset of the pixels: 8 for the header, 2 for the entry count, 108 for nine entries, 4 for
  // the next-directory offset and 6 for the sample sizes, 128 in all. Adding an entry below means
  // raising entries too.
  const std::uint32_t dataAt = 8 + 2 + entries * 12 + 4 + 6;
  put16le(out, entries);
  // Writes one 12-byte directory entry. A 16-bit value can go out as 32 bits because in
  // little-endian order it still fills the first two bytes of the field. The calls keep ascending
  // tag order, as TIFF requires.
  auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
    put16le(out, tag);
    put16le(out, type);
    put32le(out, count);
    put32le(out, value);
  };
  entry(256, 3, 1, 2);                  // width
  entry(257, 3, 1, 2);                  // height
  // Three 16-bit sizes need six bytes and the field holds four, so it gives their offset instead:
  // 122, just after the directory.
  entry(258, 3, 3, 8 + 2 + entries * 12 + 4);  // bits per sample, out of line
  entry(259, 3, 1, 1);                  // no compression
  entry(262, 3, 1, 2);                  // RGB
  entry(273, 4, 1, dataAt);             // strip offset
  entry(277, 3, 1, 3);                  // samples per pixel
  entry(278, 3, 1, 2);                  // rows per strip
  entry(279, 4, 1, 12);                 // strip bytes
  // A next-directory offset of zero ends the chain at one image.
  put32le(out, 0);
  put16le(out, 8);
  put16le(out, 8);
  put16le(out, 8);
  for (int i = 0; i < 12; ++i) out.push_back(static_cast<char>(i * 20));
  return out;
}

std::vector<FuzzSeed> seeds() {
  return {
      {"bmp8", bmp(3, 2, 8)},
      {"bmp24", bmp(3, -2, 24)},
      {"bmp32", bmp(2, 2, 32)},
      {"png-rgba", png(5, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, false)},
      {"png-palette", png(7, 3, PNG_COLOR_TYPE_PALETTE, 2, true)},
      {"png-grey16", png(3, 3, PNG_COLOR_TYPE_GRAY, 16, false)},
      {"jpeg-exif", jpeg(17, 9, false, false, 6)},
      {"jpeg-grey-progressive", jpeg(9, 17, true, true, 0)},
      {"webp-lossless", webp(6, 5, true)},
      {"webp-lossy", webp(9, 7, false)},
      {"gif", gif()},
      {"tiff", tiff()},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked(seeds);
  return 0;
}

// Runs the three readers on the same bytes. A refusal is a valid outcome; what fails is a success
// whose result breaks its limits or contradicts the header.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane;
  const base::ByteView in(data, size);
  const int o = thumbnail::jpegEXIFOrientation(in);
  // The orientation is checked for every input, as data that is no JPEG must still give 1.
  if (o < 1 || o > 8) base::FuzzFail("fuzz_decode", "orientation out of range");
  base::BytesReader r(in);
  auto config = thumbnail::DecodeConfig(r, static_cast<std::int64_t>(size));
  if (config.ok() && (config->Width <= 0 || config->Height <= 0)) base::FuzzFail("fuzz_decode", "empty header size");
  auto img = thumbnail::Decode(in);
  if (img.ok()) {
    // Multiplied in 64 bits, since two int sides can overflow an int before the pixel limit is
    // compared.
    const std::int64_t pixels = std::int64_t{img->Width} * img->Height;
    if (img->Width <= 0 || img->Height <= 0 || pixels > thumbnail::kMaxDecodePixels) {
      base::FuzzFail("fuzz_decode", "decoded size out of bounds");
    }
    if (img->Pixels.size() != static_cast<std::size_t>(pixels) * 4) base::FuzzFail("fuzz_decode", "pixel buffer size");
    // The header and the decode agree, but for a GIF, whose header gives
    // the screen and whose decode gives the first frame.
    if (config.ok() && img->Format != "gif" && (config->Width != img->Width || config->Height != img->Height)) {
      base::FuzzFail("fuzz_decode", "header and decode disagree on the size");
    }
  }
  return 0;
}
