// The many-small-files case of the import bench: see import_bench.cpp.
#include "small_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "childproc/childproc.h"
#include "common/ffmpeg_run.h"
#include "common/media_library.h"
#include "library/import_job.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "import_support.h"
#include "library/thumbnails.h"
#include "metaprobe/input.h"
#include "thumbnail/thumbnail.h"

namespace importbench {
namespace {

namespace fs = std::filesystem;
namespace zl = zelvane::library;
namespace zb = zelvane::base;
namespace bs = zelvane::benchsupport;
using steady = std::chrono::steady_clock;
using bs::ffmpegRun;
using bs::grab;
using bs::seconds;


// Reads the raw bytes, with no whitespace skipped. A file that cannot be opened gives an empty
// vector, which the size checks in addJPEGExif and addPNGExif then refuse.
std::vector<std::uint8_t> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Appends the low byte first, as the "II" mark of the TIFF block promises: 0x010F becomes 0F 01.
// The JPEG and PNG lengths around that block are big-endian and must not go through this.
void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so 50 becomes 32 00 00 00.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A little-endian TIFF block with a camera make, an orientation and a
// date, as a camera writes into its pictures.
std::vector<std::uint8_t> exifTIFF(int n) {
  // 19 characters and the closing zero, the 20 bytes the DateTime entry declares. The fields are
  // kept in range by the remainders: n = 61 gives 2024:05:06 10:01:01.
  char date[20];
  std::snprintf(date, sizeof date, "2024:05:%02d 10:%02d:%02d", 1 + n % 28, n / 60 % 60, n % 60);
  const std::string make = "ZelvaneBench";
  std::vector<std::uint8_t> t{'I', 'I', 42, 0};
  // The offset of the first directory, which starts right after this 8-byte header.
  put32(t, 8);
  // Where the directory ends and the longer values begin: 8 + 2 + 3 * 12 + 4 = 50. The make (12
  // characters and a zero) lies at 50 and the date at 63, so a changed entry count moves both
  // offsets with it.
  const std::uint32_t entries = 3, ifdEnd = 8 + 2 + entries * 12 + 4;
  put16(t, entries);
  // Each entry is tag, type, count and value, 12 bytes in all, and TIFF wants the tags in
  // ascending order. A value longer than 4 bytes is stored as an offset instead.
  put16(t, 0x010F);  // Make
  put16(t, 2);
  put32(t, static_cast<std::uint32_t>(make.size() + 1));
  put32(t, ifdEnd);
  put16(t, 0x0112);  // Orientation
  put16(t, 3);
  put32(t, 1);
  put16(t, 1 + n % 2 * 5);  // 1 or 6
  // The orientation is a 2-byte value held in the entry itself; these two bytes fill up its 4-byte
  // field.
  put16(t, 0);
  put16(t, 0x0132);  // DateTime
  put16(t, 2);
  put32(t, 20);
  put32(t, ifdEnd + static_cast<std::uint32_t>(make.size() + 1));
  // No further directory follows.
  put32(t, 0);
  // The values must follow in the order their offsets were worked out: the make with its zero,
  // then the date.
  t.insert(t.end(), make.begin(), make.end());
  t.push_back(0);
  t.insert(t.end(), date, date + 20);
  return t;
}

// Puts an APP1 segment directly behind the two-byte start marker and rewrites the file. Returns
// false, with the file untouched, when it does not begin as a JPEG.
bool addJPEGExif(const fs::path& p, int n) {
  std::vector<std::uint8_t> b = readFile(p);
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  std::vector<std::uint8_t> seg{0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  const std::vector<std::uint8_t> tiff = exifTIFF(n);
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  // The segment length counts its own two bytes but not the FF E1 marker. With the 83-byte TIFF
  // block, seg is 93 bytes and the length 91, stored high byte first.
  const std::size_t len = seg.size() - 2;
  seg[2] = static_cast<std::uint8_t>(len >> 8);
  seg[3] = static_cast<std::uint8_t>(len);
  b.insert(b.begin() + 2, seg.begin(), seg.end());
  writeFile(p, b);
  return true;
}

// The CRC that PNG chunks carry: reflected, table-driven, started with all ones and inverted at
// the end. The table is built once, on the first call.
std::uint32_t crc32(const std::uint8_t* d, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ d[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// An eXIf chunk right after the header chunk.
bool addPNGExif(const fs::path& p, int n) {
  std::vector<std::uint8_t> b = readFile(p);
  // Signature, then the header chunk's length, type, 13 data bytes and CRC: 33 bytes. The size is
  // the only thing checked, so the caller must pass a PNG.
  constexpr std::size_t afterHeader = 8 + 4 + 4 + 13 + 4;
  if (b.size() < afterHeader) return false;
  const std::vector<std::uint8_t> tiff = exifTIFF(n);
  std::vector<std::uint8_t> chunk;
  const auto len = static_cast<std::uint32_t>(tiff.size());
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(len >> s));
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  // The CRC covers the type and the data but not the length, hence the 4 bytes skipped. It has to
  // be taken before it is itself appended.
  const std::uint32_t crc = crc32(chunk.data() + 4, chunk.size() - 4);
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> s));
  b.insert(b.begin() + afterHeader, chunk.begin(), chunk.end());
  writeFile(p, b);
  return true;
}

// The media, made once: pictures (half JPEG, half PNG) and clips (half
// MP3, half MP4), each a real file of its kind. The names, sorted.
std::vector<std::string> makeMedia(const std::string& ffmpeg, const fs::path& into, int pictures, int clips) {
  const std::string q = "-hide_banner", l = "-loglevel", e = "error";
  // An odd count gives the extra file to the JPEGs or the MP3s: 5 pictures are 3 JPEG and 2 PNG.
  const int jpegs = (pictures + 1) / 2, pngs = pictures / 2, mp3s = (clips + 1) / 2, mp4s = clips / 2;
  const std::string dir = into.string();
  bool ok = ffmpegRun(ffmpeg, {q, l, e, "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v",
                               std::to_string(jpegs), "-q:v", "8", dir + "/photo%05d.jpg"}) &&
            ffmpegRun(ffmpeg, {q, l, e, "-y", "-f", "lavfi", "-i", "testsrc2=size=48x36:rate=25", "-frames:v",
                               std::to_string(pngs), dir + "/image%05d.png"});
  if (ok && mp3s > 0) {
    // One FFmpeg run makes a tone as many seconds long as clips are wanted and cuts it each
    // second, which saves a process start per clip.
    ok = ffmpegRun(ffmpeg, {q, l, e, "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(mp3s),
                            "-c:a", "libmp3lame", "-b:a", "64k", "-f", "segment", "-segment_time", "1",
                            dir + "/tone%04d.mp3"});
  }
  if (ok && mp4s > 0) {
    // Segments can only be cut at key frames; 10 frames a second with a key frame every 10 allows
    // a cut each second. The timestamps restart in each clip, so the frame grabs at 0.2 to 0.8 s
    // fall inside it.
    ok = ffmpegRun(ffmpeg, {q, l, e, "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=160x120:rate=10:duration=" + std::to_string(mp4s), "-c:v", "libx264",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "10", "-f", "segment",
                            "-segment_time", "1", "-reset_timestamps", "1", dir + "/clip%04d.mp4"});
  }
  // An empty list is the failure signal, which measureSmallFiles checks.
  if (!ok) return {};
  std::vector<std::string> names;
  int n = 0;
  for (const auto& entry : fs::directory_iterator(into)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting gives each picture the same n, and so the same EXIF
  // values, in every run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path p = into / name;
    // n moves on only for a picture, as the name test comes first. PNGs ("image") sort before
    // JPEGs ("photo"), so with 2,000 pictures the JPEGs get 1000 to 1999.
    if (name.ends_with(".jpg") && !addJPEGExif(p, n++)) return {};
    if (name.ends_with(".png") && !addPNGExif(p, n++)) return {};
  }
  return names;
}

// All in seconds. The two thumbnail figures stay 0 when the thumbnail system is not available.
struct runFigures {
  double reference = 0, import = 0, thumbs = 0, thumbsReference = 0;
};

}  // namespace

// The order matters: inputs synced, reference timed, import timed, queue drained, library shut
// down, and only then the thumbnail reference, so that the timed parts do not overlap. The goals
// are printed but do not affect the return value; 1 means a step failed.
int measureSmallFiles(const fs::path& dir, int pictures, int clips) {
  auto found = zelvane::childproc::LookPath("ffmpeg");
  if (!found.ok()) {
    std::fprintf(stderr, "import bench: ffmpeg not found; the small-files case needs it to make media\n");
    return 1;
  }
  const std::string ffmpeg = *found;
  bs::ScratchFolder scratch(dir, "import-small");
  const fs::path& base = scratch.path;
  for (const char* sub : {"made", "plain", "copy", "import"}) fs::create_directories(base / sub);
  const auto made0 = steady::now();
  const std::vector<std::string> names = makeMedia(ffmpeg, base / "made", pictures, clips);
  if (names.empty()) {
    std::fprintf(stderr, "import bench: cannot make the media (ffmpeg with libx264 and libmp3lame?)\n");
    return 1;
  }
  std::uint64_t bytes = 0;
  std::map<std::string, int> kinds;
  for (const std::string& n : names) {
    // Both sets are copies of the same media, so the reference and the import handle identical
    // bytes.
    fs::copy_file(base / "made" / n, base / "plain" / n);
    fs::copy_file(base / "made" / n, base / "import" / n);
    bytes += fs::file_size(base / "made" / n);
    kinds[fs::path(n).extension().string()]++;
  }
  fs::remove_all(base / "made");
  // Every input on disk before anything is timed.
  for (const std::string& n : names) {
    if (!fsyncPath(base / "plain" / n) || !fsyncPath(base / "import" / n)) return 1;
  }
  // The folders are synced too, so that their new entries are on disk and not just the file
  // contents.
  if (!fsyncPath(base / "plain") || !fsyncPath(base / "import")) return 1;
  std::printf("%s: %zu files, %.1f kB on average (", dir.c_str(), names.size(),
              static_cast<double>(bytes) / 1024.0 / static_cast<double>(names.size()));
  for (const auto& [ext, count] : kinds) std::printf(" %d %s", count, ext.c_str());
  std::printf(" ), made in %.1f s\n", seconds(steady::now() - made0));

  runFigures f;
  // The reference: a copy and an fsync of each file, an fsync of the
  // folder, then one hash of every copy.
  const auto r0 = steady::now();
  for (const std::string& n : names) {
    // One cp process per file, so the reference includes that many process starts, while the hash
    // below is a single process for all copies.
    if (bs::runQuiet({"/bin/cp", (base / "plain" / n).string(), (base / "copy" / n).string()}) != 0) return 1;
    if (!fsyncPath(base / "copy" / n)) return 1;
  }
  if (!fsyncPath(base / "copy")) return 1;
  std::vector<std::string> openssl{"/usr/bin/openssl", "dgst", "-sha256"};
  for (const std::string& n : names) openssl.push_back((base / "copy" / n).string());
  if (bs::runQuiet(openssl) != 0) return 1;
  f.reference = seconds(steady::now() - r0);

  auto library = bs::freshLibrary(base);
  if (!library) return 1;
  zl::Service& s = *library;
  // Set up before the clock starts, so its cost is not in the import figure. The status is only
  // asked for when the setup succeeded.
  const bool thumbnails = s.InitialiseThumbnailSystem(zb::Context()).ok() &&
                          s.ThumbnailStatus().Capability.State == "available";

  importbench::stageClock stages;
  auto progress = [&](const zl::ImportProgress& p) { stages(p); };

  const auto i0 = steady::now();
  zl::ImportOutcome out = s.ImportFolderWithProgress(zb::Context(), (base / "import").string(), progress);
  const auto i1 = steady::now();
  if (!out.ok()) {
    std::fprintf(stderr, "import failed: %s\n", out.err.Text().c_str());
    return 1;
  }
  f.import = seconds(i1 - i0);

  // The thumbnails the import queued, until the queue is empty.
  zl::ThumbnailJobStatus job;
  if (thumbnails) {
    for (;;) {
      job = s.ThumbnailStatus().Job;
      // Nothing pending is not enough: the job may still be running or queued. The 20 ms sleep can
      // make the measured end late by about as much.
      if (job.Pending == 0 && job.State != "running" && job.State != "queued") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Counted from the end of the import; thumbnail work done before that is not in this figure.
    f.thumbs = seconds(steady::now() - i1);
  }
  (void)s.Shutdown(zb::Context());

  // The same thumbnail work on the plain copies: each picture decoded and
  // scaled in process, each video's four frame grabs.
  int thumbFailures = 0, thumbItems = 0;
  if (thumbnails) {
    const auto t0 = steady::now();
    for (const std::string& n : names) {
      // The copies made by the reference serve as input here. MP3 files match neither branch and
      // are not counted as items.
      const fs::path p = base / "copy" / n;
      if (n.ends_with(".jpg") || n.ends_with(".png")) {
        const std::vector<std::uint8_t> b = readFile(p);
        zelvane::thumbnail::Prepared prepared = zelvane::thumbnail::DecodeAndPrepare(zb::ByteView(b.data(), b.size()));
        thumbFailures += prepared.err ? 1 : 0;
        ++thumbItems;
      } else if (n.ends_with(".mp4")) {
        for (const char* at : {"0.200", "0.400", "0.600", "0.800"}) {
          // Each grab seeks before opening the input and fits the frame into 640x360 with its
          // shape kept: 160x120 becomes 480x360. Failures count per grab, so one clip adds one
          // item but up to four failures.
          if (!grab(ffmpeg, {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", at, "-format_whitelist",
                             zelvane::metaprobe::kLocalFormats, "-i", p.string(), "-map", "0:v:0", "-frames:v", "1",
                             "-an", "-sn", "-dn", "-vf",
                             "scale=640:360:force_original_aspect_ratio=decrease:flags=lanczos", "-f", "image2pipe",
                             "-vcodec", "png", "pipe:1"})) {
            ++thumbFailures;
          }
        }
        ++thumbItems;
      }
    }
    f.thumbsReference = seconds(steady::now() - t0);
  }

  // The list was checked not to be empty, so the division is defined. 30 s for 2,200 files is
  // 13.64 ms a file.
  const double perFile = f.import * 1000.0 / static_cast<double>(names.size());
  std::printf("reference (cp + fsync of each, fsync of the folder, openssl dgst -sha256): %.2f s (%.2f ms a file)\n",
              f.reference, f.reference * 1000.0 / static_cast<double>(names.size()));
  std::printf("folder import to its completion: %.2f s (%.2f ms a file), %zu imported\n", f.import, perFile,
              out.result.Imported.size());
  std::printf("ratio import / reference: %.2f (goal <= 3)\n", f.import / f.reference);
  stages.print();
  if (thumbnails) {
    std::printf("thumbnails queued by the import: %lld completed, %lld failed, %lld skipped; the queue ended %.2f s "
                "after the import\n",
                static_cast<long long>(job.Completed), static_cast<long long>(job.Failed),
                static_cast<long long>(job.Skipped), f.thumbs);
    std::printf("the same work on the plain files: %d items, %d failures, %.2f s; ratio %.2f\n", thumbItems,
                thumbFailures, f.thumbsReference, f.thumbs / f.thumbsReference);
  } else {
    std::printf("thumbnails: the thumbnail system is not available here; not timed\n");
  }
  return 0;
}

}  // namespace importbench
