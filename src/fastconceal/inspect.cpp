/*
 * Recognises a media file from its first bytes and builds the plan for concealing it. Inspect
 * fills a probe, planFromProbe matches signatures and picks the regions, and validatePlan checks
 * the result; the fingerprint comes last because it must mask those regions. For box-based
 * formats, findFtyp walks the top-level boxes to find the brand.
 */
#include "fastconceal/inspect.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/format.h"
#include "fastconceal/errors.h"
#include "fastconceal/fingerprint.h"

namespace zelvane::fastconceal {
namespace {

bool startsWith(base::ByteView data, std::string_view prefix, std::size_t at = 0) {
  return data.size() >= at + prefix.size() && std::memcmp(data.data() + at, prefix.data(), prefix.size()) == 0;
}

// The probe must already be known to cover this range. The original is copied at the replacement's
// length, so both forms have the same size.
Region regionAt(base::ByteView probe, std::int64_t offset, std::string_view concealed) {
  Region r;
  r.Offset = offset;
  auto from = probe.begin() + offset;
  r.Original.assign(from, from + static_cast<std::ptrdiff_t>(concealed.size()));
  r.Concealed = base::ToBytes(concealed);
  return r;
}

std::uint32_t getBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t getBE64(const std::uint8_t* p) {
  return (std::uint64_t{getBE32(p)} << 32) | getBE32(p + 4);
}

constexpr std::string_view kMatroskaMagic{"\x1A\x45\xDF\xA3", 4};
constexpr std::string_view kPNGMagic{"\x89PNG\r\n\x1A\n", 8};
constexpr std::string_view kJPEGMagic{"\xFF\xD8\xFF", 3};
// The length is given because the literal begins with a zero byte. Its box size of 2 is below the
// 8-byte header, so findFtyp gives up at the first box of a concealed file.
constexpr std::string_view kISOFirstBox{"\x00\x00\x00\x02zlvn", 8};

}  // namespace

std::optional<ftypBox> findFtyp(base::ByteView probe, std::int64_t fileSize) {
  if (probe.size() < 16 || fileSize <= 0) return std::nullopt;
  const std::uint64_t total = static_cast<std::uint64_t>(fileSize);
  std::uint64_t off = 0;
  for (int i = 0; i < kMaxTopLevelBoxes; ++i) {
    // off is compared first so that the subtraction cannot wrap. A box that starts beyond the
    // probe ends the search even if the file goes on.
    if (off > probe.size() || probe.size() - off < 8 || off >= total) return std::nullopt;
    const std::uint8_t* p = probe.data() + off;
    std::uint64_t size = getBE32(p);
    std::uint64_t header = 8;
    // Size 1 means a 64-bit size follows the type, making the header 16 bytes; size 0 means the
    // box runs to the end of the file.
    if (size == 1) {
      if (probe.size() - off < 16) return std::nullopt;
      size = getBE64(p + 8);
      if (size >= (std::uint64_t{1} << 63)) return std::nullopt;
      header = 16;
    } else if (size == 0) {
      size = total - off;
    }
    // The lower bound keeps the walk moving forward; the upper one keeps off + size within the
    // file, so the addition cannot overflow.
    if (size < header || size > total - off) return std::nullopt;
    if (std::memcmp(p + 4, "ftyp", 4) == 0) {
      if (size - header < 8 || probe.size() - off < header + 8) return std::nullopt;
      return ftypBox{static_cast<std::int64_t>(off), std::string(reinterpret_cast<const char*>(p + header), 4)};
    }
    off += size;
  }
  return std::nullopt;
}

base::Result<RecoveryPlan> planFromProbe(base::ByteView probe, std::int64_t size) {
  RecoveryPlan plan;
  if (startsWith(probe, kMatroskaMagic)) {
    const std::string_view webm = "webm";
    // The name is searched for across the whole probe rather than parsed from the header, so it
    // counts wherever it occurs.
    const bool isWebM = std::search(probe.begin(), probe.end(), webm.begin(), webm.end()) != probe.end();
    plan.Format = isWebM ? "webm" : "matroska";
    plan.MIMEType = isWebM ? "video/webm" : "video/x-matroska";
    plan.Regions.push_back(regionAt(probe, 0, "ZLVN"));
  } else if (startsWith(probe, kPNGMagic)) {
    plan.Format = "png";
    plan.MIMEType = "image/png";
    plan.Regions.push_back(regionAt(probe, 0, "ZLVNMARK"));
  } else if (startsWith(probe, kJPEGMagic)) {
    plan.Format = "jpeg";
    plan.MIMEType = "image/jpeg";
    plan.Regions.push_back(regionAt(probe, 0, "ZLV"));
  } else if (probe.size() >= 12 && startsWith(probe, "RIFF") && startsWith(probe, "AVI ", 8)) {
    plan.Format = "avi";
    plan.MIMEType = "video/x-msvideo";
    plan.Regions.push_back(regionAt(probe, 0, "ZLVN"));
    plan.Regions.push_back(regionAt(probe, 8, "MARK"));
  } else if (auto box = findFtyp(probe, size)) {
    const std::string& brand = box->MajorBrand;
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") {
      plan.Format = "m4v";
      plan.MIMEType = "video/x-m4v";
    } else if (brand == "qt  ") {
      plan.Format = "mov";
      plan.MIMEType = "video/quicktime";
    } else {
      plan.Format = "mp4";
      plan.MIMEType = "video/mp4";
    }
    plan.Regions.push_back(regionAt(probe, 0, kISOFirstBox));
    // An ftyp further in has its type replaced too. Its offset is at least 8, so this region
    // starts at 12 or later, clear of the first; after an 18-byte box it starts at 22.
    if (box->Offset != 0) plan.Regions.push_back(regionAt(probe, box->Offset + 4, "zlvn"));
  } else {
    return ErrUnsupportedFormat;
  }
  plan.Size = size;
  plan.ProbedBytes = static_cast<std::int64_t>(probe.size());
  return plan;
}

base::Result<RecoveryPlan> Inspect(const base::ReaderAt* r, std::int64_t size) {
  if (r == nullptr || size <= 0) return ErrUnsupportedFormat;
  // Left uninitialised: every byte looked at is read first, and zeroing
  // a whole mebibyte per file costs as much as the read itself.
  const auto want = static_cast<std::size_t>(std::min(size, kMaxProbe));
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[want]);
  const base::MutableByteView probe(buffer.get(), want);
  std::size_t got = 0;
  // A read may return part of what was asked, so the loop goes on from got. A read of nothing
  // without an error ends it, or it would spin forever.
  while (got < want) {
    base::IOResult part = r->ReadAt(probe.subspan(got), static_cast<std::int64_t>(got));
    got += std::min(part.n, want - got);
    if (part.err) {
      if (base::Is(part.err, base::ErrEOF)) break;
      return base::Errorf("fast conceal: probe: %w", part.err);
    }
    if (part.n == 0) break;
  }

  // Passes just the bytes that were read, since the rest of the buffer is uninitialised; size
  // stays the declared one.
  auto plan = planFromProbe(base::ByteView(buffer.get(), got), size);
  if (!plan.ok()) return plan.error();
  ZV_TRY(validatePlan(*plan));
  FingerprintResult fp = Fingerprint(r, size, plan->Regions);
  if (fp.err) return fp.err;
  plan->Fingerprint = fp.Fingerprint;
  return plan;
}

}  // namespace zelvane::fastconceal
