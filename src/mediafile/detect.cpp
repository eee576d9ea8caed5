/*
 * Decides whether a file's bytes agree with the format its extension promises. DetectFile opens a
 * path and insists on a regular file, then DetectReader fetches the extension's table row, reads
 * one prefix and hands it to contentCheck. Most formats are settled on that prefix alone, while
 * EPUB and CBZ go back to the reader through ZipReader. A failed check or a DRM finding overwrites
 * only the status and message of the row, so the caller still gets its other fields.
 */
#include "mediafile/detect.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/file.h"
#include "base/text.h"
#include "mediafile/zip_reader.h"

namespace zelvane::mediafile {

namespace {

using base::ByteView;
using internal::ZipReader;

constexpr std::size_t kPrefixBytes = 64 * 1024;
// Counted from the start of the file, so the 8 bytes before the brands use part of it and 120 are
// left to search.
constexpr std::size_t kBrandWindow = 128;
// The five-byte marker must fit inside whole, so the last offset that passes is 1019.
constexpr std::size_t kPDFWindow = 1024;
// Bounds the walks over entry names. epubHasDRM does not test it itself and relies on epubPackage
// having accepted the archive first.
constexpr std::uint64_t kMaxArchiveEntries = 10000;
constexpr std::uint64_t kMaxMimetypeEntry = 128;
constexpr std::uint64_t kMaxDRMEntry = 1024 * 1024;

std::string_view view(ByteView b) { return base::AsString(b); }

// substr clamps to the buffer's end, so a buffer shorter than the signature compares unequal
// instead of being overrun.
bool bytesStartWith(ByteView b, std::string_view p) { return view(b).substr(0, p.size()) == p; }

// The size test has to come first, because substr throws when the offset lies past the end.
bool at(ByteView b, std::size_t off, std::string_view p) {
  return b.size() >= off + p.size() && view(b).substr(off, p.size()) == p;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Searches the major brand, the minor version and the compatible brands as one string, so a brand
// may sit anywhere in the window. A 40-byte prefix gives a 32-byte window, and the 12-byte minimum
// keeps the subtraction from wrapping.
bool isoBrand(ByteView p, std::initializer_list<std::string_view> brands) {
  if (p.size() < 12 || !at(p, 4, "ftyp")) return false;
  std::string_view window = view(p).substr(8, std::min(p.size(), kBrandWindow) - 8);
  for (std::string_view brand : brands) {
    if (contains(window, brand)) return true;
  }
  return false;
}

// Bytes 4 to 7 hold the RIFF length, which is not compared with the file's size.
bool riff(ByteView p, std::string_view form) { return p.size() >= 12 && at(p, 0, "RIFF") && at(p, 8, form); }

bool archiveSized(const ZipReader& z) {
  std::uint64_t n = z.EntryCount();
  return n >= 1 && n <= kMaxArchiveEntries;
}

// The first entry named exactly "mimetype" whose declared size is at most 128 bytes decides the
// answer, wherever it stands in the archive. Larger ones are passed over. The comparison is byte
// for byte, so a trailing newline fails.
bool epubPackage(const base::ReaderAt& r, std::int64_t size) {
  auto z = ZipReader::Open(r, size);
  if (!z || !archiveSized(*z)) return false;
  for (std::uint64_t i = 0, n = z->EntryCount(); i < n; ++i) {
    if (z->Name(i) != "mimetype") continue;
    auto declared = z->DeclaredSize(i);
    if (!declared || *declared > kMaxMimetypeEntry) continue;
    base::Bytes content;
    if (z->ReadEntry(i, kMaxMimetypeEntry + 1, content) != ZipReader::ReadOutcome::Ok) return false;
    return view(content) == "application/epub+zip";
  }
  return false;
}

// One entry name with a picture extension is enough, and no entry is unpacked.
bool cbzArchive(const base::ReaderAt& r, std::int64_t size) {
  auto z = ZipReader::Open(r, size);
  if (!z || !archiveSized(*z)) return false;
  for (std::uint64_t i = 0, n = z->EntryCount(); i < n; ++i) {
    std::string ext = ExtensionOf(z->Name(i));
    if (ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp") return true;
  }
  return false;
}

// Only the two DRM files are examined; any trouble reading one of them is
// taken as DRM, since a book we cannot vouch for must not be offered.
bool epubHasDRM(const base::ReaderAt& r, std::int64_t size) {
  auto z = ZipReader::Open(r, size);
  if (!z) return false;
  for (std::uint64_t i = 0, n = z->EntryCount(); i < n; ++i) {
    std::string name = z->Name(i);
    // Separators and case are levelled before the comparison, so "META-INF\rights.xml" is
    // recognised as well.
    std::replace(name.begin(), name.end(), '\\', '/');
    name = base::SimpleLower(name);
    if (name != "meta-inf/encryption.xml" && name != "meta-inf/rights.xml") continue;
    auto declared = z->DeclaredSize(i);
    // An entry declaring 1048577 bytes counts as DRM unread, while one of 1048576 bytes is still
    // read and searched.
    if (!declared || *declared > kMaxDRMEntry) return true;
    base::Bytes content;
    if (z->ReadEntry(i, kMaxDRMEntry + 1, content) != ZipReader::ReadOutcome::Ok) return true;
    // The file's presence alone proves nothing: an encryption.xml without any of these words lets
    // the scan go on to the next entry.
    std::string lower = base::SimpleLower(view(content));
    if (contains(lower, "rights") || contains(lower, "encryptedkey") || contains(lower, "adept") ||
        contains(lower, "fairplay")) {
      return true;
    }
  }
  return false;
}

// Selects by the row's Format text, which must match these literals exactly. A format without a
// branch fails and so ends up as corrupt.
bool contentCheck(std::string_view format, ByteView p, const base::ReaderAt& r, std::int64_t size) {
  if (format == "MP4" || format == "M4V" || format == "MOV") {
    return isoBrand(p, {"isom", "mp41", "mp42", "avc1", "qt  ", "M4V "});
  }
  if (format == "M4A") return isoBrand(p, {"M4A ", "M4B ", "isom", "mp41", "mp42", "qt  "});
  if (format == "HEIC" || format == "HEIF") return isoBrand(p, {"heic", "heix", "hevc", "hevx", "mif1", "msf1"});
  if (format == "MKV" || format == "WebM") return bytesStartWith(p, "\x1A\x45\xDF\xA3");
  if (format == "AVI") return riff(p, "AVI ");
  if (format == "WAV") return riff(p, "WAVE");
  if (format == "WebP") return riff(p, "WEBP");
  if (format == "JPEG") return bytesStartWith(p, "\xFF\xD8\xFF");
  if (format == "PNG") return bytesStartWith(p, "\x89PNG\r\n\x1A\n");
  if (format == "GIF") return bytesStartWith(p, "GIF87a") || bytesStartWith(p, "GIF89a");
  if (format == "BMP") return bytesStartWith(p, "BM");
  // The length is given because the signatures contain a NUL, at which a plain literal would be
  // cut: "MM\0*" would shrink to "MM".
  if (format == "TIFF") return bytesStartWith(p, std::string_view("II*\0", 4)) || bytesStartWith(p, std::string_view("MM\0*", 4));
  // Without an ID3 tag, a frame sync is needed, meaning eleven set bits: FF FB passes and FF D0
  // does not.
  if (format == "MP3") return bytesStartWith(p, "ID3") || (p.size() >= 2 && p[0] == 0xFF && p[1] >= 0xE0);
  // The mask ignores bits 0 and 3 and requires the two layer bits to be zero: F1 gives F0 and
  // passes, FB gives F2 and fails.
  if (format == "AAC") return p.size() >= 2 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0;
  if (format == "FLAC") return bytesStartWith(p, "fLaC");
  if (format == "Ogg Vorbis") return bytesStartWith(p, "OggS");
  if (format == "Opus") return bytesStartWith(p, "OggS") && contains(view(p), "OpusHead");
  if (format == "PDF") return contains(view(p).substr(0, kPDFWindow), "%PDF-");
  if (format == "EPUB") return epubPackage(r, size);
  if (format == "CBZ") return cbzArchive(r, size);
  if (format == "MOBI" || format == "AZW" || format == "AZW3") return p.size() >= 68 && at(p, 60, "BOOKMOBI");
  return false;  // CBR and anything else
}

// The media type chooses the wording, and anything but book, audio or image gets the general media
// text.
void markCorrupt(Capability& c) {
  std::string text;
  std::string key;
  if (c.MediaType == TypeBook) {
    text = "This book appears to be damaged or does not match its file extension.";
    key = "target.capability.corrupt.book";
  } else if (c.MediaType == TypeAudio) {
    text = "This audio file appears to be damaged or does not match its file extension.";
    key = "target.capability.corrupt.audio";
  } else if (c.MediaType == TypeImage) {
    text = "Zelvane couldn't decode this image. It may be damaged or use a misleading file extension.";
    key = "target.capability.corrupt.image";
  } else {
    text = "This media file appears to be damaged or does not match its file extension.";
    key = "target.capability.corrupt.media";
  }
  c.Status = std::string(StatusCorrupt);
  c.Message = text;
  c.MessageIdentity = localisation::Message{text, key, {}};
}

void markDRM(Capability& c, const char* text, const char* key) {
  c.Status = std::string(StatusDRMProtected);
  c.Message = text;
  c.MessageIdentity = localisation::Message{text, key, {}};
}

}  // namespace

Detection DetectReader(const base::ReaderAt* reader, std::int64_t size, std::string_view name) {
  Detection d;
  std::optional<Capability> row = ForExtension(name);
  if (!row) {
    d.capability.Extension = ExtensionOf(name);
    d.capability.MediaType = std::string(TypeUnknown);
    d.capability.Status = std::string(StatusUnsupported);
    d.capability.Message = "This file type is not supported.";
    return d;
  }
  d.capability = std::move(*row);
  // Tested after the table lookup, so a known extension with no content is reported as corrupt
  // rather than unsupported.
  if (reader == nullptr || size <= 0) {
    markCorrupt(d.capability);
    return d;
  }
  base::Bytes prefix(static_cast<std::size_t>(std::min<std::int64_t>(size, kPrefixBytes)));
  base::IOResult r = reader->ReadAt(prefix, 0);
  // End of file is not a failure here, since the reader may deliver fewer bytes than were asked
  // for.
  if (r.err && !base::Is(r.err, base::ErrEOF)) {
    markCorrupt(d.capability);
    return d;
  }
  // Drops the unread tail, so the checks cannot mistake its zero bytes for file content.
  prefix.resize(r.n);
  const std::string& format = d.capability.Format;
  if (!contentCheck(format, prefix, *reader, size)) {
    markCorrupt(d.capability);
    return d;
  }
  // Runs only once the package check has passed, so a broken archive is reported as corrupt and
  // not as protected.
  if (format == "EPUB" && epubHasDRM(*reader, size)) {
    markDRM(d.capability, "This book is protected by DRM that Zelvane cannot open.",
            "backend.detect_reader.status_message.this_book_is_protected_by_drm_that_zelvane_cannot_open");
  } else if (format == "AZW" || format == "AZW3") {
    markDRM(d.capability, "This book may be protected by Kindle DRM and cannot be opened by Zelvane.",
            "backend.detect_reader.status_message.this_book_may_be_protected_by_kindle_drm_and_cannot_be_opened_by_"
            "zelvane");
  }
  d.verified = true;
  return d;
}

DetectFileResult DetectFile(const std::string& path) {
  DetectFileResult out;
  auto f = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f.ok()) {
    out.err = f.error();
    return out;
  }
  struct stat st;
  // Asks the open descriptor rather than the path, so the type and size belong to the very file
  // that is then read.
  if (::fstat(f->fd(), &st) != 0) {
    out.err = base::PathErr("stat", path, errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    // A FIFO, a device or a folder is never media; reading one could block
    // or never end.
    out.err = base::PathErr("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return out;
  }
  Detection d = DetectReader(&*f, static_cast<std::int64_t>(st.st_size), path);
  out.capability = std::move(d.capability);
  out.verified = d.verified;
  return out;
}

}  // namespace zelvane::mediafile
