/*
 * Turns an encoded picture into a score and a PNG of fixed canvas size. The bytes are decoded,
 * turned upright if they came as a still from the loopback server, scored, then scaled onto an
 * opaque black canvas and encoded. Scoring comes before the canvas step, so the black bars never
 * affect it. Pixel buffers are wiped once they have been used, on failure as well as on success.
 */
#include "thumbnail/thumbnail.h"

#include <cmath>
#include <csetjmp>
#include <cstring>

#include <png.h>

#include <fmt/format.h>
#include "crypto/crypto.h"
#include "metaprobe/input.h"
#include "thumbnail/errors.h"
#include "thumbnail/orientation.h"

namespace zelvane::thumbnail {

namespace {

// The four weights add up to 1.00 and each part is held between 0 and 1, so the total stays in
// that range too.
constexpr double kWeightBrightness = 0.20;
constexpr double kWeightSharpness = 0.35;
constexpr double kWeightContrast = 0.25;
constexpr double kWeightDetail = 0.20;
// The usable range encloses the acceptable one: a mean of 0.01 is usable but too dark to be
// acceptable.
constexpr double kUsableMin = 0.005;
constexpr double kUsableMax = 0.995;
constexpr double kAcceptableMin = 0.025;
constexpr double kAcceptableMax = 0.975;
constexpr double kAcceptableContrast = 0.010;
constexpr double kNeighbourThreshold = 0.12;

// Derives the version from a text of the settings, so changing a constant printed there changes
// the version by itself. Settings written as plain words must be edited by hand. Twelve digest
// bytes give 24 hex digits after the prefix.
std::string algorithmVersion() {
  const std::string descriptor = fmt::format(
      "positions=[20 40 60 80];stored-preview-frames={};width={};height={};fit=contain;background=opaque-black;"
      "format=image/png;encoder=best-speed;decoder={}x{}:lanczos-contain;orientation=exif-ifd0;"
      "weights={:.2f},{:.2f},{:.2f},{:.2f};usable=mean:{:.3f}..{:.3f};preferred=mean:{:.3f}..{:.3f},contrast>={:.3f}",
      4, kCanvasWidth, kCanvasHeight, kCanvasWidth, kCanvasHeight, kWeightBrightness, kWeightSharpness,
      kWeightContrast, kWeightDetail, kUsableMin, kUsableMax, kAcceptableMin, kAcceptableMax, kAcceptableContrast);
  const crypto::Digest d = crypto::Sha256(base::AsBytes(descriptor));
  return "quarn14.1-" + base::HexEncode(base::ByteView(d.data(), 12));
}

// Shared by the callbacks below: libpng gets its address both as error pointer and as write
// pointer, so it must outlive the write struct.
struct pngWriteState {
  base::Bytes* out;
  std::jmp_buf jump;
};

void pngWrite(png_structp p, png_bytep data, png_size_t n) {
  auto* st = static_cast<pngWriteState*>(png_get_io_ptr(p));
  st->out->insert(st->out->end(), data, data + n);
}
void pngFlush(png_structp) {}
// libpng requires that an error handler does not return, so this jumps back to the setjmp in
// encodeRGBA.
void pngError(png_structp p, png_const_charp) {
  std::longjmp(static_cast<pngWriteState*>(png_get_error_ptr(p))->jump, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// Encodes 8-bit non-premultiplied RGBA rows at the fastest level. Holds
// only trivially destructible locals across the setjmp.
bool encodeRGBA(const std::uint8_t* pixels, int w, int h, base::Bytes* out) {
  pngWriteState st{out, {}};
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!p) return false;
  png_infop info = png_create_info_struct(p);
  if (!info) {
    png_destroy_write_struct(&p, nullptr);
    return false;
  }
  // Reached a second time, with a nonzero value, when libpng reports an error in any call below.
  // Output written so far stays in out, and the caller wipes it.
  if (setjmp(st.jump)) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(p, &st, pngWrite, pngFlush);
  png_set_compression_level(p, 1);
  png_set_IHDR(p, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (int y = 0; y < h; ++y) {
    png_write_row(p, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * w * 4));
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

}  // namespace

const std::string AlgorithmVersion = algorithmVersion();

bool loopbackSourceURL(std::string_view url) { return metaprobe::IsPlaybackURL(url); }

// Measures brightness, contrast and the differences between neighbouring pixels. An image under 2
// by 2, or with too few pixel bytes, gets the default score.
CandidateScore Score(const Image& img) {
  CandidateScore s;
  const int w = img.Width, h = img.Height;
  if (w < 2 || h < 2 || img.Pixels.size() < static_cast<std::size_t>(w) * h * 4) return s;
  std::vector<double> luma(static_cast<std::size_t>(w) * h);
  double sum = 0;
  for (std::size_t i = 0; i < luma.size(); ++i) {
    const std::uint8_t* px = img.Pixels.data() + i * 4;
    // Go's RGBA(): 16-bit channels premultiplied by the 16-bit alpha.
    const std::uint32_t a = px[3] * 257u;
    // Multiplying by 257 spreads 0..255 over 0..65535, and the largest product, 65535 * 65535,
    // still fits 32 unsigned bits. White at alpha 128 becomes 32896, about half, so transparent
    // areas count as dark.
    const double r = static_cast<double>(px[0] * 257u * a / 0xffffu);
    const double g = static_cast<double>(px[1] * 257u * a / 0xffffu);
    const double b = static_cast<double>(px[2] * 257u * a / 0xffffu);
    luma[i] = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 65535.0;
    sum += luma[i];
  }
  const double n = static_cast<double>(luma.size());
  const double m = sum / n;
  double var = 0;
  for (double l : luma) var += (l - m) * (l - m);
  var /= n;
  double diffSum = 0;
  std::uint64_t diffCount = 0, above = 0;
  // Looking only left and up counts each neighbouring pair once. A 2 by 2 image has four pairs, so
  // the size check above keeps diffCount from being zero.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double l = luma[static_cast<std::size_t>(y) * w + x];
      if (x > 0) {
        const double d = std::fabs(l - luma[static_cast<std::size_t>(y) * w + x - 1]);
        diffSum += d;
        ++diffCount;
        if (d > kNeighbourThreshold) ++above;
      }
      if (y > 0) {
        const double d = std::fabs(l - luma[static_cast<std::size_t>(y - 1) * w + x]);
        diffSum += d;
        ++diffCount;
        if (d > kNeighbourThreshold) ++above;
      }
    }
  }
  s.MeanLuma = m;
  // The factors set where each part reaches its top: contrast at a standard deviation of one
  // third, sharpness at a mean difference of 0.2, detail when one pair in eight passes the
  // threshold. Brightness peaks at a mean of 0.5 and falls to 0.5 at a mean of 0.25.
  s.Contrast = std::min(1.0, 3 * std::sqrt(var));
  s.Brightness = std::max(0.0, 1 - 2 * std::fabs(m - 0.5));
  s.Sharpness = std::min(1.0, 5 * (diffSum / static_cast<double>(diffCount)));
  s.Detail = std::min(1.0, 8 * (static_cast<double>(above) / static_cast<double>(diffCount)));
  s.Total = kWeightBrightness * s.Brightness + kWeightSharpness * s.Sharpness + kWeightContrast * s.Contrast +
            kWeightDetail * s.Detail;
  s.Usable = m >= kUsableMin && m <= kUsableMax;
  s.Acceptable = m >= kAcceptableMin && m <= kAcceptableMax && s.Contrast >= kAcceptableContrast;
  return s;
}

base::Result<base::Bytes> ContainAndEncode(const Image& img) {
  const int w = img.Width, h = img.Height;
  if (w <= 0 || h <= 0 || img.Pixels.size() < static_cast<std::size_t>(w) * h * 4) return ErrCandidateDecode;
  base::Bytes canvas(static_cast<std::size_t>(kCanvasWidth) * kCanvasHeight * 4, 0);
  for (std::size_t i = 3; i < canvas.size(); i += 4) canvas[i] = 0xff;
  // The smaller ratio makes the whole picture fit and keeps its shape; the other side is left with
  // bars.
  const double scale = std::min(static_cast<double>(kCanvasWidth) / w, static_cast<double>(kCanvasHeight) / h);
  // A very thin picture could round to zero pixels on one side, so at least one is kept.
  const int dw = std::max(1, static_cast<int>(std::round(w * scale)));
  const int dh = std::max(1, static_cast<int>(std::round(h * scale)));
  const int ox = (kCanvasWidth - dw) / 2, oy = (kCanvasHeight - dh) / 2;
  for (int y = 0; y < dh && oy + y < kCanvasHeight; ++y) {
    // Maps a canvas row back to the source row it falls in: at scale 2, row 5 comes from row 2.
    // The clamp covers a size that was rounded up, where the last row could map past the end.
    const int sy = std::min(static_cast<int>(std::floor(y / scale)), h - 1);
    for (int x = 0; x < dw && ox + x < kCanvasWidth; ++x) {
      const int sx = std::min(static_cast<int>(std::floor(x / scale)), w - 1);
      std::memcpy(canvas.data() + (static_cast<std::size_t>(oy + y) * kCanvasWidth + ox + x) * 4,
                  img.Pixels.data() + (static_cast<std::size_t>(sy) * w + sx) * 4, 4);
    }
  }
  base::Bytes out;
  const bool ok = encodeRGBA(canvas.data(), kCanvasWidth, kCanvasHeight, &out);
  // Wiped before the result is looked at, so both outcomes are covered.
  base::Wipe(canvas);
  if (!ok) {
    base::Wipe(out);
    return base::Errorf("thumbnail encode: %w", base::NewError("png: encoding failed"));
  }
  return out;
}

// Walks the output and looks up the source pixel for each place, so none is left unfilled.
// Orientations 5 to 8 swap the sides. With o = 6, a 3 by 2 picture becomes 2 by 3, and its top
// right pixel (1, 0) comes from source (0, 0), a quarter turn clockwise. Values outside 2 to 8
// return a plain copy.
Image applyEXIFOrientation(const Image& img, int o) {
  if (o < 2 || o > 8) return img;
  const int w = img.Width, h = img.Height;
  Image out;
  out.Format = img.Format;
  out.Width = o <= 4 ? w : h;
  out.Height = o <= 4 ? h : w;
  out.Pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
  for (int y = 0; y < out.Height; ++y) {
    for (int x = 0; x < out.Width; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(out.Pixels.data() + (static_cast<std::size_t>(y) * out.Width + x) * 4,
                  img.Pixels.data() + (static_cast<std::size_t>(sy) * w + sx) * 4, 4);
    }
  }
  return out;
}

// Prepares bytes already in memory, without applying an EXIF orientation. If encoding fails, the
// score is still set beside the error, so callers must check err first.
Prepared DecodeAndPrepare(base::ByteView data) {
  Prepared p;
  auto img = Decode(data);
  if (!img.ok()) {
    p.err = ErrCandidateDecode;
    return p;
  }
  p.score = Score(*img);
  auto png = ContainAndEncode(*img);
  base::Wipe(img->Pixels);
  if (!png.ok()) {
    p.err = png.error();
    return p;
  }
  p.png = std::move(*png);
  return p;
}

// Fetches a still and prepares it upright. A refused URL, a failed request or a status other than
// 200 gives ErrCandidateDecode; any failure while reading the body gives ErrOutputLimit, a broken
// connection included.
Prepared PrepareStill(const base::Context& ctx, std::string_view url) {
  Prepared p;
  if (!loopbackSourceURL(url)) {
    p.err = ErrCandidateDecode;
    return p;
  }
  loopbackResponse resp = loopbackGet(ctx, url, kStillLimit);
  if (resp.err || resp.status != 200) {
    base::Wipe(resp.body);
    p.err = ErrCandidateDecode;
    return p;
  }
  if (resp.bodyErr || resp.body.size() > kStillLimit) {
    base::Wipe(resp.body);
    p.err = ErrOutputLimit;
    return p;
  }
  // Read before the decode and the wipe, because the orientation is taken from the encoded bytes.
  const int orientation = jpegEXIFOrientation(resp.body);
  auto img = Decode(resp.body);
  base::Wipe(resp.body);
  if (!img.ok()) {
    p.err = ErrCandidateDecode;
    return p;
  }
  Image upright = applyEXIFOrientation(*img, orientation);
  // After a real turn the first buffer is no longer needed and is wiped before the slower work.
  // Otherwise upright is a plain copy, and both are wiped after encoding.
  if (orientation >= 2 && orientation <= 8) base::Wipe(img->Pixels);
  p.score = Score(upright);
  auto png = ContainAndEncode(upright);
  base::Wipe(upright.Pixels);
  base::Wipe(img->Pixels);
  if (!png.ok()) {
    p.err = base::Errorf("thumbnail: prepare still: %w", png.error());
    return p;
  }
  p.png = std::move(*png);
  return p;
}

}  // namespace zelvane::thumbnail
