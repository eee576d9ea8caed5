/*
 * Guesses container, MIME type and codecs from a file's bytes without running ffprobe. InferFile
 * opens and checks a path and passes it to InferReader, which samples the start and end of the
 * data, picks the container from the leading bytes and then searches the samples for codec
 * identifiers. The name or MIME hint supplies the type where the bytes do not decide it. Nothing
 * is parsed structurally, so the codecs are hints for a later merge with a real probe.
 */
#include "metaprobe/infer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "mediafile/capability.h"
#include "metaprobe/internal.h"

namespace zelvane::metaprobe {

namespace {

using base::ByteView;

// Limit for each of the two samples, so at most 4 MiB is read however large the file is.
constexpr std::int64_t kSampleBytes = 2 * 1024 * 1024;
constexpr std::size_t kFtypWindow = 4096;

std::string_view view(ByteView b) { return base::AsString(b); }
bool startsWith(ByteView b, std::string_view p) { return view(b).substr(0, p.size()) == p; }
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

struct Samples {
  base::Bytes head;
  base::Bytes tail;
};

// One positioned read; an early end keeps what was read, any other error
// leaves the sample empty.
base::Bytes readAt(const base::ReaderAt& r, std::int64_t off, std::int64_t len) {
  base::Bytes buf(static_cast<std::size_t>(len));
  base::IOResult res = r.ReadAt(buf, off);
  if (res.err && !base::Is(res.err, base::ErrEOF)) return {};
  buf.resize(res.n);
  return buf;
}

// The tail starts where the head ends or later, so the two do not overlap. A 3 MiB file gives a 2
// MiB head and a 1 MiB tail; a 100 MiB file gives a tail from 98 MiB on.
Samples readSample(const base::ReaderAt& r, std::int64_t size) {
  Samples s;
  s.head = readAt(r, 0, std::min(size, kSampleBytes));
  if (size > kSampleBytes) {
    std::int64_t tailLen = std::min(size - kSampleBytes, kSampleBytes);
    s.tail = readAt(r, size - tailLen, tailLen);
  }
  return s;
}

// The result of the first table entry whose bytes occur anywhere: the order
// of the table is the tie-break.
std::string firstSignature(std::string_view data, std::initializer_list<std::pair<std::string_view, const char*>> table) {
  for (const auto& [needle, name] : table) {
    if (data.find(needle) != std::string_view::npos) return name;
  }
  return "";
}

}  // namespace

namespace internal {

// Accepts either a MIME type or a file name. "video/mp4; codecs=avc1" is cut at the semicolon and
// returned as "video/mp4", while "a.mp4" matches none of the prefixes and is looked up by its
// extension.
std::string mimeForHint(std::string_view hint) {
  std::string h = base::SimpleLower(base::TrimSpace(hint.substr(0, hint.find(';'))));
  if (startsWith(h, "video/") || startsWith(h, "audio/") || startsWith(h, "image/") ||
      startsWith(h, "application/")) {
    return h;
  }
  // The capability table's MIME column holds every extension of the small
  // inference table with the same value, and answers in place of the
  // platform's own MIME registry for the rest.
  return mediafile::MIMETypeForName(hint);
}

bool looksLikeISOBaseMedia(ByteView head) {
  // Looks for "ftyp" anywhere in the window, not just at offset 4, so a file with other bytes in
  // front of it still matches.
  return head.size() >= 12 && view(head).substr(0, kFtypWindow).find("ftyp") != std::string_view::npos;
}

}  // namespace internal

ProbeResult InferReader(const base::ReaderAt* reader, std::int64_t size, std::string_view hint) {
  ProbeResult r;
  r.MIMEType = internal::mimeForHint(hint);
  if (reader == nullptr || size <= 0) return r;
  Samples s = readSample(*reader, size);
  const ByteView head = s.head;
  // Up to 4 MiB the joined samples are the whole file in order. Beyond that the seam puts bytes
  // side by side that are apart in the file.
  base::Bytes joined;
  joined.reserve(s.head.size() + s.tail.size());
  joined.insert(joined.end(), s.head.begin(), s.head.end());
  joined.insert(joined.end(), s.tail.begin(), s.tail.end());
  const std::string_view all = view(joined);

  if (head.size() >= 4 && startsWith(head, "\x1A\x45\xDF\xA3")) {
    r.Container = "matroska,webm";
    // The extension or the word "webm" in the samples is enough. The result replaces any type
    // taken from the hint.
    bool webm = mediafile::ExtensionOf(hint) == ".webm" || all.find("webm") != std::string_view::npos;
    r.MIMEType = webm ? "video/webm" : "video/x-matroska";
    r.VideoCodec = firstSignature(all, {{"V_MPEGH/ISO/HEVC", "hevc"},
                                        {"V_MPEG4/ISO/AVC", "h264"},
                                        {"V_AV1", "av1"},
                                        {"V_VP9", "vp9"},
                                        {"V_VP8", "vp8"}});
    r.AudioCodec = firstSignature(all, {{"A_AAC", "aac"},
                                        {"A_EAC3", "eac3"},
                                        {"A_AC3", "ac3"},
                                        {"A_OPUS", "opus"},
                                        {"A_VORBIS", "vorbis"},
                                        {"A_FLAC", "flac"}});
  } else if (internal::looksLikeISOBaseMedia(head)) {
    r.Container = "mov,mp4,m4a,3gp,3g2,mj2";
    // Unlike Matroska, a type from the hint is kept here, so an "audio/mp4" hint is not turned
    // into video.
    if (r.MIMEType.empty()) r.MIMEType = "video/mp4";
    // With both "hvc1" and "avc1" present the answer is "hevc", since it stands earlier in the
    // table.
    r.VideoCodec =
        firstSignature(all, {{"hvc1", "hevc"}, {"hev1", "hevc"}, {"avc1", "h264"}, {"av01", "av1"}, {"vp09", "vp9"}});
    r.AudioCodec = firstSignature(all, {{"mp4a", "aac"}, {"ec-3", "eac3"}, {"ac-3", "ac3"}});
  } else if (head.size() >= 12 && startsWith(head, "RIFF")) {
    // In a RIFF file bytes 4 to 7 hold the size and 8 to 11 the form type. Another form leaves the
    // container empty and the hint's type in place.
    std::string_view form = view(head).substr(8, 4);
    if (form == "AVI ") {
      r.Container = "avi";
      r.MIMEType = "video/x-msvideo";
    } else if (form == "WAVE") {
      r.Container = "wav";
      r.MIMEType = "audio/wav";
    }
  } else if (startsWith(head, "fLaC")) {
    r.Container = "flac";
    r.MIMEType = "audio/flac";
    r.AudioCodec = "flac";
  } else if (startsWith(head, "ID3")) {
    r.Container = "mp3";
    r.MIMEType = "audio/mpeg";
    r.AudioCodec = "mp3";
  }
  return r;
}

base::Result<ProbeResult> InferFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO could block before the check below refuses it.
  auto f = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f.ok()) return f.error();
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::PathErr("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // The size comes from the open descriptor, so it belongs to the file being read even if the path
  // is replaced meanwhile.
  return InferReader(&*f, static_cast<std::int64_t>(st.st_size), path);
}

}  // namespace zelvane::metaprobe
