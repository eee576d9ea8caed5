/*
 * Tests picture decoding against two kinds of input: PNG headers and BMP files put together byte
 * by byte, and small pictures that an installed FFmpeg writes into a temporary directory. The
 * little- and big-endian writers feed the builders, the builders' bytes go straight to Decode, and
 * pixel reads single RGBA values back out of the result. Refusals are checked through
 * ErrCandidateDecode. The FFmpeg test also compares DecodeConfig with Decode for the same bytes,
 * and skips itself when the tool is not found.
 */
#include "thumbnail/decode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "childproc/childproc.h"
#include "testsupport/matchers.h"
#include "thumbnail/errors.h"
#include "thumbnail/test_util.h"

namespace zelvane::thumbnail {
namespace {

using testing_util::TempDir;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// buffer, not as an error.
base::Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bitwise CRC-32 that PNG chunks use, in its reflected form. For each bit, 0 - (c & 1) is
// either all ones or zero, so the polynomial is mixed in only when the bit shifted out was set.
std::uint32_t crc32(base::ByteView d) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint8_t b : d) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// PNG stores its integers high byte first, while BMP stores them low byte first, hence the
// separate writers.
void put32be(base::Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put32le(base::Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put16le(base::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A PNG that is only a signature and an IHDR of the given size.
base::Bytes pngHeader(std::uint32_t w, std::uint32_t h) {
  base::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The checksum of a PNG chunk covers its type and data but not its length, so both are gathered
  // here before the length is written to out.
  base::Bytes chunk = {'I', 'H', 'D', 'R'};
  put32be(chunk, w);
  put32be(chunk, h);
  // The last five IHDR bytes: 8 bits per channel, colour type 6 (RGBA), then the compression,
  // filter and interlace methods. With width and height they make the 13 data bytes declared
  // below.
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
  put32be(out, 13);
  out.insert(out.end(), chunk.begin(), chunk.end());
  put32be(out, crc32(chunk));
  return out;
}

// An uncompressed BMP; pixels are given bottom row first as the file stores
// them unless the height is negative.
base::Bytes bmp(int w, int h, int bits, const base::Bytes& rows, const base::Bytes& palette = {},
                bool masks = false) {
  // The info header is 40 bytes long in its basic form and 108 in the version 4 form, which has
  // room for channel masks.
  const std::uint32_t info = masks ? 108 : 40;
  // Pixels start after the 14-byte file header, the info header and the palette. With the
  // two-colour palette of 8 bytes that is 14 + 40 + 8 = 62.
  const std::uint32_t offset = 14 + info + static_cast<std::uint32_t>(palette.size());
  base::Bytes out = {'B', 'M'};
  put32le(out, offset + static_cast<std::uint32_t>(rows.size()));
  put32le(out, 0);
  put32le(out, offset);
  put32le(out, info);
  put32le(out, static_cast<std::uint32_t>(w));
  // A negative height goes through the cast as two's complement: -2 is stored as 0xFFFFFFFE, which
  // a reader takes back as -2, meaning top row first.
  put32le(out, static_cast<std::uint32_t>(h));
  put16le(out, 1);
  put16le(out, static_cast<std::uint32_t>(bits));
  // Compression 3 says that the channel masks describe the pixels; 0 is plain uncompressed data.
  put32le(out, masks ? 3 : 0);
  put32le(out, static_cast<std::uint32_t>(rows.size()));
  put32le(out, 2835);
  put32le(out, 2835);
  // The number of colours used; a palette entry takes four bytes.
  put32le(out, static_cast<std::uint32_t>(palette.size() / 4));
  put32le(out, 0);
  if (masks) {
    // The masks stand in the order red, green, blue, alpha, right after the first 40 bytes of the
    // info header. The resize then fills the rest of the 108-byte header with zeros, so that the
    // pixels begin at the declared offset.
    for (std::uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put32le(out, m);
    out.resize(14 + info, 0);
  }
  out.insert(out.end(), palette.begin(), palette.end());
  out.insert(out.end(), rows.begin(), rows.end());
  return out;
}

std::array<int, 4> pixel(const Image& img, int x, int y) {
  // Four bytes per pixel, rows without padding: in a picture 40 wide, pixel (20, 15) starts at (15
  // * 40 + 20) * 4 = 2480. Nothing checks the range, so x and y must lie inside the picture.
  const std::uint8_t* p = img.Pixels.data() + (static_cast<std::size_t>(y) * img.Width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(Decode, HandMadeBMPs) {
  // 2 by 2, 24 bits: rows padded to 8 bytes, bottom row first.
  const base::Bytes rows24 = {0, 0, 255, 0, 255, 0, 0, 0,    // bottom: red, green
                              255, 0, 0, 255, 255, 255, 0, 0};  // top: blue, white
  // BMP stores blue, green, red, so the bytes 0, 0, 255 are red. Two pixels take 6 bytes and are
  // padded to 8, since each row fills a multiple of four.
  auto img = Decode(bmp(2, 2, 24, rows24));
  ASSERT_THAT(img, base::IsOk());
  EXPECT_EQ(img->Format, "bmp");
  EXPECT_EQ(pixel(*img, 0, 0), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*img, 1, 0), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(*img, 0, 1), (std::array<int, 4>{255, 0, 0, 255}));
  // The same rows with a negative height are stored top row first.
  auto topDown = Decode(bmp(2, -2, 24, rows24));
  ASSERT_THAT(topDown, base::IsOk());
  EXPECT_EQ(pixel(*topDown, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));

  // 8 bits through a palette of two colours.
  const base::Bytes palette = {0, 0, 0, 0, 10, 20, 30, 0};
  // Palette entries are blue, green, red and an unused byte, so index 1 reads as RGB 30, 20, 10.
  // The fourth index byte only pads the row of three to four bytes.
  auto pal = Decode(bmp(3, 1, 8, {1, 0, 1, 0}, palette));
  ASSERT_THAT(pal, base::IsOk());
  EXPECT_EQ(pixel(*pal, 0, 0), (std::array<int, 4>{30, 20, 10, 255}));
  EXPECT_EQ(pixel(*pal, 1, 0), (std::array<int, 4>{0, 0, 0, 255}));

  // 32 bits: alpha only where the masks name it.
  auto plain = Decode(bmp(1, 1, 32, {1, 2, 3, 4}));
  ASSERT_THAT(plain, base::IsOk());
  // Without masks the fourth byte, 4 here, is not taken as alpha and the pixel comes out opaque.
  EXPECT_EQ(pixel(*plain, 0, 0), (std::array<int, 4>{3, 2, 1, 255}));
  auto masked = Decode(bmp(1, 1, 32, {1, 2, 3, 4}, {}, true));
  ASSERT_THAT(masked, base::IsOk());
  EXPECT_EQ(pixel(*masked, 0, 0), (std::array<int, 4>{3, 2, 1, 4}));

  // Refused: 16 bits, run-length compression, pixels past the end.
  base::Bytes rle = bmp(2, 2, 8, rows24, palette);
  // Byte 30 is the low byte of the compression field, 14 + 16 bytes into the file; the value 1
  // means 8-bit run-length coding.
  rle[30] = 1;
  // The last of these declares four rows of 12 bytes, 48 in all, but carries only 16.
  for (const base::Bytes& bad : {bmp(2, 1, 16, {0, 0, 0, 0}), rle, bmp(4, 4, 24, rows24)}) {
    EXPECT_THAT(Decode(bad).error(), base::ErrorIs(ErrCandidateDecode));
  }
}

TEST(Decode, HugeDeclaredSizesAreRefusedBeforeAllocating) {
  // 65535 squared is about 4.29 thousand million pixels, far above the bound of 100 million. The
  // header read must still succeed, because the bound belongs to Decode and not to DecodeConfig.
  const base::Bytes huge = pngHeader(65535, 65535);
  base::BytesReader r(huge);
  auto config = DecodeConfig(r, static_cast<std::int64_t>(huge.size()));
  ASSERT_THAT(config, base::IsOk());
  EXPECT_EQ(config->Width, 65535);
  EXPECT_THAT(Decode(huge).error(), base::ErrorIs(ErrCandidateDecode));
  // 10001 by 10000 is just over the bound in a BMP too.
  EXPECT_THAT(Decode(bmp(10001, 10000, 24, {})).error(), base::ErrorIs(ErrCandidateDecode));
  for (const base::Bytes& junk : {base::Bytes{}, base::ToBytes("GIF89a"), base::ToBytes("\xFF\xD8\xFF\xE0"),
                                  base::ToBytes("RIFF\0\0\0\0WEBPVP8 "), base::ToBytes("not an image")}) {
    EXPECT_THAT(Decode(junk).error(), base::ErrorIs(ErrCandidateDecode));
  }
}

TEST(Decode, PicturesMadeByFFmpeg) {
  auto ffmpeg = childproc::LookPath("ffmpeg");
  if (!ffmpeg.ok()) GTEST_SKIP() << "ffmpeg is not installed; these pictures are made with it";
  TempDir d;
  struct {
    std::string name;
    std::vector<std::string> args;
    bool grey;
    // The largest difference allowed per channel: 0 for lossless RGB, more where a palette or
    // lossy coding shifts the colour.
    int tolerance;
  } cases[] = {
      {"a.jpg", {"-pix_fmt", "yuvj420p"}, false, 12},
      {"a.png", {"-pix_fmt", "rgb24"}, false, 0},
      {"alpha.png", {"-pix_fmt", "rgba"}, false, 0},
      {"pal.png", {"-pix_fmt", "pal8"}, false, 64},  // the encoder's fixed palette
      {"grey16.png", {"-pix_fmt", "gray16be"}, true, 1},
      {"a.gif", {}, false, 64},
      {"a.bmp", {"-pix_fmt", "bgr24"}, false, 0},
      {"pal.bmp", {"-pix_fmt", "pal8"}, false, 64},
      {"a.tiff", {"-pix_fmt", "rgb24"}, false, 0},
      {"a.webp", {"-lossless", "1"}, false, 2},
      {"lossy.webp", {}, false, 16},
  };
  for (const auto& c : cases) {
    const std::string out = d.file(c.name);
    childproc::Spec spec;
    spec.executable = *ffmpeg;
    // FFmpeg's lavfi input generates one frame of plain colour, so no source file is needed. The
    // case's own arguments follow the input and therefore act as output options.
    spec.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0xC04020:s=40x30", "-frames:v",
                 "1"};
    spec.args.insert(spec.args.end(), c.args.begin(), c.args.end());
    spec.args.push_back(out);
    spec.env = childproc::MinimalEnvironment(*ffmpeg);
    ASSERT_THAT(childproc::Run(base::Context(), spec).err, base::IsOk()) << c.name;

    const base::Bytes bytes = readFile(out);
    base::BytesReader r(bytes);
    auto config = DecodeConfig(r, static_cast<std::int64_t>(bytes.size()));
    ASSERT_THAT(config, base::IsOk()) << c.name;
    EXPECT_EQ(config->Width, 40) << c.name;
    EXPECT_EQ(config->Height, 30) << c.name;
    auto img = Decode(bytes);
    ASSERT_THAT(img, base::IsOk()) << c.name;
    EXPECT_EQ(img->Format, config->Format) << c.name;
    ASSERT_EQ(img->Pixels.size(), 40u * 30 * 4) << c.name;
    const auto px = pixel(*img, 20, 15);
    // For grey pictures the wanted value is the pixel's own red channel, so the loop below only
    // proves that the three channels agree; the level itself is checked after it.
    const std::array<int, 3> want = c.grey ? std::array<int, 3>{px[0], px[0], px[0]} : std::array<int, 3>{192, 62, 31};  // the source colour after FFmpeg's YUV round trip
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[i], want[i], c.tolerance) << c.name << " channel " << i;
    if (c.grey) {
      EXPECT_NEAR(px[0], 0x5F, 16) << c.name;
    }
    EXPECT_EQ(px[3], 255) << c.name;

    // Cut short, the picture no longer decodes in full or at all.
    const base::Bytes half(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 3));
    auto broken = Decode(half);
    if (broken.ok()) {
      EXPECT_EQ(broken->Pixels.size(), 40u * 30 * 4) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelvane::thumbnail
