/*
 * Checks the inference from signature bytes with in-memory content, with sparse readers that log
 * their reads, and with short clips made by ffmpeg. Table rows go through the infer helper into
 * InferReader, which gets content, size and hint; the size tests call InferReader directly, so
 * that they can compare the logged offsets and lengths with the expected head and tail windows.
 * The InferFile tests use real paths, because open failures and file types can't be shown through
 * a reader. Generated media is skipped where ffmpeg isn't found, so the byte tables have to cover
 * the signature rules by themselves.
 */
#include "metaprobe/infer.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "childproc/childproc.h"
#include "metaprobe/internal.h"

namespace zelvane::metaprobe {
namespace {

using base::Bytes;

// A large file that exists only as a few pieces on zeros; records every
// read it serves.
class SparseReader final : public base::ReaderAt {
public:
  explicit SparseReader(std::int64_t size) : size_(size) {}
  // Pieces are keyed by offset, so a second put at the same offset replaces the first. Where
  // pieces overlap, the one with the higher offset wins, because ReadAt lays them down in
  // ascending order.
  void put(std::int64_t off, std::string_view bytes) { pieces_[off] = std::string(bytes); }
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    {
      // The lock guards only the log. Nothing guards pieces_, so all put calls must be done before
      // reads start on another thread.
      std::lock_guard<std::mutex> lock(mu_);
      // Logged before the end check and with the requested length, not the served one, so a read
      // past the end or an oversized one would show up in the comparison.
      reads_.emplace_back(off, static_cast<std::int64_t>(buf.size()));
    }
    if (off >= size_) return {0, base::ErrEOF};
    // Clips the read at the end: with size 100, offset 90 and a buffer of 20, n is 10.
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size_ - off, static_cast<std::int64_t>(buf.size())));
    std::memset(buf.data(), 0, n);
    for (const auto& [at, bytes] : pieces_) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::int64_t pos = at + static_cast<std::int64_t>(i);
        // Testing byte by byte lets a piece that straddles an edge of the window contribute just
        // the part inside it.
        if (pos >= off && pos < off + static_cast<std::int64_t>(n)) buf[static_cast<std::size_t>(pos - off)] = bytes[i];
      }
    }
    // A short read returns its bytes together with ErrEOF, while a read that ends exactly at the
    // last byte reports no error.
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> reads() const { return reads_; }

private:
  std::int64_t size_;
  std::map<std::int64_t, std::string> pieces_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads_;
};

class FailingReader final : public base::ReaderAt {
public:
  // No bytes and EIO: a real read failure, which differs from the ErrEOF of a file that is merely
  // short.
  base::IOResult ReadAt(base::MutableByteView, std::int64_t) const override {
    return {0, base::PathErr("read", "x", EIO)};
  }
};

constexpr std::int64_t MiB = 1024 * 1024;
// The EBML header ID. Rows append their text with + because a hex escape takes in all hex digits
// after it: an "A" directly behind \xA3 in the same literal would become part of the escape.
const std::string kEBML = "\x1A\x45\xDF\xA3";

ProbeResult infer(const std::string& content, std::string_view hint) {
  base::BytesReader r(base::AsBytes(content));
  return InferReader(&r, static_cast<std::int64_t>(content.size()), hint);
}

// Covers the forms a hint can take: a MIME type loses its parameters, outer spaces and upper case,
// while a name or path is judged by its extension. In "dir.mp4/file" and in the URL the dots stand
// before the last slash, so they give no extension.
TEST(MimeForHint, MimeTypesNamesAndPaths) {
  EXPECT_EQ(internal::mimeForHint("video/mp4; codecs=\"avc1.640028\""), "video/mp4");
  EXPECT_EQ(internal::mimeForHint(" Audio/FLAC "), "audio/flac");
  EXPECT_EQ(internal::mimeForHint("application/octet-stream"), "application/octet-stream");
  EXPECT_EQ(internal::mimeForHint("/media/Film.MKV"), "video/x-matroska");
  EXPECT_EQ(internal::mimeForHint("C:\\x\\song.m4a"), "audio/mp4");
  EXPECT_EQ(internal::mimeForHint("photo.JPEG"), "image/jpeg");
  EXPECT_EQ(internal::mimeForHint("book.epub"), "application/epub+zip");  // the capability table answers
  EXPECT_EQ(internal::mimeForHint("dir.mp4/file"), "");
  EXPECT_EQ(internal::mimeForHint("http://127.0.0.1:9/stream/abcdef"), "");
  EXPECT_EQ(internal::mimeForHint("x.unknownext"), "");
}

// Codecs are expected by preference, not by position: A_AC3 comes first in the second row, yet the
// answer is eac3. ISO rows pass a length of 12 (4 size bytes, "ftyp", 4 brand bytes) since the
// literal starts with NUL and would otherwise end there. The "ftyp" after 4,093 bytes ends at
// 4,097, one byte past the limit.
TEST(InferReader, Signatures) {
  struct Case {
    std::string content;
    const char* hint;
    const char* mime;
    const char* container;
    const char* video;
    const char* audio;
  } cases[] = {
      {kEBML + "....V_MPEG4/ISO/AVC....A_AAC", "a.mkv", "video/x-matroska", "matroska,webm", "h264", "aac"},
      {kEBML + "A_AC3 A_EAC3 V_MPEG4/ISO/AVC V_MPEGH/ISO/HEVC", "a.mkv", "video/x-matroska", "matroska,webm", "hevc",
       "eac3"},
      {kEBML + "title: my webm rip V_VP9 A_OPUS", "a.mkv", "video/webm", "matroska,webm", "vp9", "opus"},
      {kEBML + "V_AV1", "clip.WEBM", "video/webm", "matroska,webm", "av1", ""},
      {kEBML + "V_VP8 A_VORBIS", "", "video/x-matroska", "matroska,webm", "vp8", "vorbis"},
      {kEBML, "", "video/x-matroska", "matroska,webm", "", ""},
      {std::string("\0\0\0\x18" "ftypmp42", 12) + "....avc1....mp4a", "", "video/mp4", "mov,mp4,m4a,3gp,3g2,mj2", "h264",
       "aac"},
      {std::string("\0\0\0\x18" "ftypqt  ", 12) + "hev1 avc1 ac-3", "a.mov", "video/quicktime",
       "mov,mp4,m4a,3gp,3g2,mj2", "hevc", "ac3"},
      {std::string("\0\0\0\x18" "ftypM4A ", 12) + "ec-3 mp4a", "song.m4a", "audio/mp4", "mov,mp4,m4a,3gp,3g2,mj2", "",
       "aac"},
      {std::string(4096, 'x') + "ftyp avc1", "", "", "", "", ""},  // "ftyp" after the first 4,096 bytes
      {std::string(4093, 'x') + "ftyp avc1", "", "", "", "", ""},  // not wholly inside them
      {std::string(4000, 'x') + "ftyp av01 vp09", "", "video/mp4", "mov,mp4,m4a,3gp,3g2,mj2", "av1", ""},
      {std::string("RIFF\0\0\0\0AVI LIST", 16), "a.bin", "video/x-msvideo", "avi", "", ""},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), "", "audio/wav", "wav", "", ""},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "pic.webp", "image/webp", "", "", ""},
      {"fLaC\0\0\0\x22", "", "audio/flac", "flac", "", "flac"},
      {"ID3\x04\0\0", "x.bin", "audio/mpeg", "mp3", "", "mp3"},
      {"\xFF\xFB\x90\x00 frames", "song.mp3", "audio/mpeg", "", "", ""},  // MP3 without a tag: only the hint
      {"\xFF\xFB\x90\x00 frames", "", "", "", "", ""},
      {"ftyp", "", "", "", "", ""},  // too short for ISO base media
  };
  for (const Case& c : cases) {
    // Rows have no name, so the distance from the start of the array identifies the failing one.
    SCOPED_TRACE(std::to_string(&c - cases));
    ProbeResult r = infer(c.content, c.hint);
    EXPECT_EQ(r.MIMEType, c.mime);
    EXPECT_EQ(r.Container, c.container);
    EXPECT_EQ(r.VideoCodec, c.video);
    EXPECT_EQ(r.AudioCodec, c.audio);
    // The flags must stay false even when codecs were found: Merge takes codecs from its fallback
    // only while the primary's StreamsKnown is false, and a guess must not shut out a real report.
    EXPECT_FALSE(r.StreamsKnown);
    EXPECT_FALSE(r.SubtitlesKnown || r.FrameRateKnown || r.BitDepthKnown || r.AudioChannelsKnown);
  }
  // Content outranks the hint: EBML bytes give a Matroska type although the hint says MP4, and VP9
  // alone doesn't make it WebM.
  EXPECT_EQ(infer(kEBML + "V_VP9", "video/mp4; codecs=vp9").MIMEType, "video/x-matroska");
  EXPECT_EQ(infer(std::string("\0\0\0\x18" "ftypisom", 12), "video/mp4; codecs=avc1").MIMEType, "video/mp4");
}

TEST(InferReader, HeadAndTailSamples) {
  // 1 MiB: one read of the head.
  SparseReader small(1 * MiB);
  small.put(0, kEBML);
  // 900 KiB lies within the single read, so the codec is found without a separate tail sample.
  small.put(900 * 1024, "V_VP9");
  ProbeResult r = InferReader(&small, 1 * MiB, "a.mkv");
  EXPECT_EQ(r.VideoCodec, "vp9");
  EXPECT_EQ(small.reads(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1 * MiB}}));

  // 3 MiB: a 2 MiB head and a 1 MiB tail that do not overlap.
  SparseReader mid(3 * MiB);
  mid.put(0, kEBML);
  mid.put(3 * MiB - 100, "A_FLAC");
  r = InferReader(&mid, 3 * MiB, "a.mkv");
  EXPECT_EQ(r.AudioCodec, "flac");
  // A full 2 MiB tail would start at 1 MiB and read 1 MiB twice; it starts where the head ends
  // instead.
  EXPECT_EQ(mid.reads(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2 * MiB}, {2 * MiB, 1 * MiB}}));

  // 10 MiB: what lies between head and tail is never seen.
  SparseReader big(10 * MiB);
  big.put(0, kEBML);
  // The head ends at 2 MiB and the tail starts at 8 MiB, so this codec ID must go unnoticed.
  big.put(5 * MiB, "V_MPEGH/ISO/HEVC");
  big.put(10 * MiB - 10, "A_OPUS");
  r = InferReader(&big, 10 * MiB, "a.mkv");
  EXPECT_EQ(r.VideoCodec, "");
  EXPECT_EQ(r.AudioCodec, "opus");
  EXPECT_EQ(big.reads(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2 * MiB}, {8 * MiB, 2 * MiB}}));
}

TEST(InferReader, ReadFailuresLeaveTheHint) {
  FailingReader failing;
  ProbeResult r = InferReader(&failing, 1000, "film.mkv");
  ProbeResult hintOnly;
  hintOnly.MIMEType = "video/x-matroska";
  // Comparing whole results shows that a failed read leaves no container, codec or flag behind.
  EXPECT_EQ(r, hintOnly);
  // A null reader is a valid argument and yields what the hint alone can tell.
  EXPECT_EQ(InferReader(nullptr, 1000, "a.mp4").MIMEType, "video/mp4");
  EXPECT_EQ(InferReader(nullptr, 1000, "a.mp4").Container, "");
  std::string content = kEBML + "V_VP9";
  base::BytesReader br(base::AsBytes(content));
  // The reader does hold an EBML header here, so an empty container shows that a size of zero or
  // less stops the sampling.
  EXPECT_EQ(InferReader(&br, 0, "a.mkv").Container, "");
  EXPECT_EQ(InferReader(&br, -1, "a.mkv").Container, "");
  // A file that shrank after its size was taken keeps what could be read.
  EXPECT_EQ(InferReader(&br, 1000, "a.mkv").VideoCodec, "vp9");
}

TEST(InferFile, OpenFailures) {
  auto missing = InferFile("/nonexistent/film.mkv");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  std::string t = "/tmp/infer-test-XXXXXX";
  // mkdtemp rewrites the X characters in place, so it needs the writable buffer of t rather than a
  // literal.
  std::string dir = ::mkdtemp(t.data());
  std::string link = dir + "/link.mkv";
  // The link's target doesn't matter: an open that refuses a final symlink fails with ELOOP
  // whether or not the target exists.
  ASSERT_EQ(::symlink("/etc/hostname", link.c_str()), 0);
  auto viaLink = InferFile(link);
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(base::ErrnoOf(viaLink.error()), ELOOP);
  auto folder = InferFile(dir);
  ASSERT_FALSE(folder.ok());
  // This error comes from the demand for a regular file, as a folder by itself can be opened
  // read-only.
  EXPECT_EQ(base::ErrnoOf(folder.error()), EISDIR);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(InferFile, GeneratedMedia) {
  auto ffmpeg = childproc::LookPath("ffmpeg");
  if (!ffmpeg.ok()) GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg); inference on real media skipped";
  std::string t = "/tmp/infer-media-XXXXXX";
  std::string dir = ::mkdtemp(t.data());
  // The extension in name makes ffmpeg choose the output format, and args choose the codecs or
  // drop a stream with -vn or -an. The same VP9 and Opus pair is written as .mkv and .webm to show
  // that only the MIME type differs.
  struct Make {
    const char* name;
    std::vector<std::string> args;
    const char* container;
    const char* video;
    const char* audio;
    const char* mime;
  } makes[] = {
      {"a.mp4", {"-c:v", "libx264", "-c:a", "aac"}, "mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac", "video/mp4"},
      {"a.mkv", {"-c:v", "libvpx-vp9", "-c:a", "libopus"}, "matroska,webm", "vp9", "opus", "video/x-matroska"},
      {"a.webm", {"-c:v", "libvpx-vp9", "-c:a", "libopus"}, "matroska,webm", "vp9", "opus", "video/webm"},
      {"b.mkv", {"-c:v", "libx264", "-c:a", "flac"}, "matroska,webm", "h264", "flac", "video/x-matroska"},
      {"a.flac", {"-vn", "-c:a", "flac"}, "flac", "", "flac", "audio/flac"},
      {"a.wav", {"-vn"}, "wav", "", "", "audio/wav"},
      {"a.avi", {"-c:v", "mpeg4", "-an"}, "avi", "", "", "video/x-msvideo"},
  };
  for (const Make& m : makes) {
    SCOPED_TRACE(m.name);
    childproc::Spec spec;
    spec.executable = *ffmpeg;
    // Both inputs are synthetic, so no sample files are needed; 0.4 seconds at 5 frames per second
    // makes 2 frames. With -nostdin and -y ffmpeg can't stop to ask a question.
    spec.args = {"-nostdin", "-v",  "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=0.4",
                 "-f",       "lavfi", "-i", "sine=duration=0.4"};
    spec.args.insert(spec.args.end(), m.args.begin(), m.args.end());
    spec.args.push_back(dir + "/" + m.name);
    spec.env = childproc::MinimalEnvironment(*ffmpeg);
    spec.timeout = std::chrono::seconds(30);
    auto run = childproc::Run(base::Context(), spec);
    // Stops at the first failed run and shows ffmpeg's own messages, since inferring from a
    // missing output would only hide the cause.
    ASSERT_FALSE(run.err) << run.err.Text() << std::string(run.stderrData.begin(), run.stderrData.end());
    auto r = InferFile(dir + "/" + m.name);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Container, m.container);
    EXPECT_EQ(r->VideoCodec, m.video);
    EXPECT_EQ(r->AudioCodec, m.audio);
    // FFmpeg writes the doc type "webm" only into .webm files.
    EXPECT_EQ(r->MIMEType, m.mime);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace zelvane::metaprobe
