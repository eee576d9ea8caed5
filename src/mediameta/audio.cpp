// Audio tags through TagLib, over a read-only stream on the caller's reader:
// ID3 (MP3 and AAC), MP4 (M4A), FLAC and Ogg (Vorbis and Opus). Audio
// properties are never read, only the tags.
#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "base/text.h"
#include "mediafile/capability.h"
#include "mediameta/internal.h"
#include "mediameta/mediameta.h"

namespace zelvane::mediameta {

namespace {

// No tag block is read whole above this: a declared size is outside input.
constexpr unsigned long kMaxTagRead = 64ul << 20;

// A read-only TagLib stream over a positioned reader.
class readerStream final : public TagLib::IOStream {
public:
  // The reader is held by reference and not owned, so it must outlive the stream.
  readerStream(const base::ReaderAt& r, std::int64_t size, std::string name)
      : r_(r), size_(size), name_(std::move(name)) {}

  TagLib::FileName name() const override { return name_.c_str(); }
  // Serves the next block from pos_ and shortens the request to what is left: with size_ 100 and
  // pos_ 90, asking for 64 gives 10 bytes. At or past the end, or for a length of 0, the result is
  // empty.
  TagLib::ByteVector readBlock(unsigned long length) override {
    if (pos_ >= size_ || length == 0) return TagLib::ByteVector();
    // Capping before the buffer is made keeps a length taken from the file from setting the
    // allocation, and lets n fit the unsigned int that ByteVector takes.
    length = std::min(length, kMaxTagRead);
    const auto n = static_cast<unsigned long>(std::min<std::int64_t>(static_cast<std::int64_t>(length), size_ - pos_));
    TagLib::ByteVector out(static_cast<unsigned int>(n), '\0');
    base::MutableByteView view(reinterpret_cast<std::uint8_t*>(out.data()), n);
    const std::size_t got = base::ReadFullAt(r_, view, pos_).n;
    // Position and block both follow the bytes really delivered, so a short read leaves no zero
    // padding and the next read carries on right behind it.
    pos_ += static_cast<std::int64_t>(got);
    out.resize(static_cast<unsigned int>(got));
    return out;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override {
    // Negative targets stop at 0, while targets past the end are kept and make readBlock return
    // nothing. In a 100-byte file, seeking to -128 from the end gives -28, so pos_ becomes 0.
    std::int64_t base = p == Beginning ? 0 : p == Current ? pos_ : size_;
    std::int64_t to = base + offset;
    pos_ = to < 0 ? 0 : to;
  }
  long tell() const override { return static_cast<long>(pos_); }
  long length() override { return static_cast<long>(size_); }
  void truncate(long) override {}

private:
  const base::ReaderAt& r_;
  std::int64_t size_;
  std::string name_;
  std::int64_t pos_ = 0;
};

struct picture {
  std::string mime;
  TagLib::ByteVector data;
  bool found = false;
};

// An APIC frame that TagLib did not build as an AttachedPictureFrame fails the cast and is passed
// over for the next one.
picture firstID3Picture(TagLib::ID3v2::Tag* tag) {
  if (tag == nullptr) return {};
  for (TagLib::ID3v2::Frame* f : tag->frameList("APIC")) {
    if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f)) {
      return {pic->mimeType().to8Bit(true), pic->picture(), true};
    }
  }
  return {};
}

picture firstFlacPicture(const TagLib::List<TagLib::FLAC::Picture*>& list) {
  for (TagLib::FLAC::Picture* pic : list) return {pic->mimeType().to8Bit(true), pic->data(), true};
  return {};
}

picture firstMP4Picture(TagLib::MP4::Tag* tag) {
  if (tag == nullptr || !tag->contains("covr")) return {};
  for (const TagLib::MP4::CoverArt& art : tag->item("covr").toCoverArtList()) {
    std::string mime;
    // MP4 covers carry a format code instead of a MIME text, so it is mapped here. An unlisted
    // format leaves mime empty, which fillArtwork then turns down; later covers are not tried.
    switch (art.format()) {
      case TagLib::MP4::CoverArt::JPEG: mime = "image/jpeg"; break;
      case TagLib::MP4::CoverArt::PNG: mime = "image/png"; break;
      case TagLib::MP4::CoverArt::GIF: mime = "image/gif"; break;
      case TagLib::MP4::CoverArt::BMP: mime = "image/bmp"; break;
      default: break;
    }
    return {mime, art.data(), true};
  }
  return {};
}

// The leading number of a text ("3", "3/12"), 0 when there is none.
std::int64_t leadingNumber(std::string_view s) {
  // from_chars skips no leading whitespace, so the trim has to come first.
  s = base::TrimSpace(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first non-digit, so "3/12" gives 3. Text without a number, a value too
  // large for 64 bits, zero and negatives all come out as 0.
  return ec == std::errc() && v > 0 ? v : 0;
}

// The number after "/" in "n/m", 0 when there is none.
std::int64_t afterSlash(std::string_view s) {
  // "3/12" gives 12, while "3" and "3/" give 0, which sends fillFromTag on to the separate total
  // keys.
  std::size_t slash = s.find('/');
  return slash == std::string_view::npos ? 0 : leadingNumber(s.substr(slash + 1));
}

std::string firstValue(const TagLib::PropertyMap& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end() || it->second.isEmpty()) return {};
  return it->second.front().to8Bit(true);
}

// The basic fields come from the tag itself; album artist, disc and totals are taken from the
// property map, whose keys are the same for each format.
void fillFromTag(catalogue::AudioMetadata& out, TagLib::Tag* tag, const TagLib::PropertyMap& props) {
  if (tag == nullptr) return;
  out.Title = cleanText(tag->title().to8Bit(true), kMaxTagText);
  out.Artist = cleanText(tag->artist().to8Bit(true), kMaxTagText);
  out.Album = cleanText(tag->album().to8Bit(true), kMaxTagText);
  out.AlbumArtist = cleanText(firstValue(props, "ALBUMARTIST"), kMaxTagText);
  out.Genre = cleanText(tag->genre().to8Bit(true), kMaxGenre);
  out.Year = tag->year();
  out.Track = tag->track();
  const std::string trackNumber = firstValue(props, "TRACKNUMBER");
  out.TrackTotal = afterSlash(trackNumber);
  // The total after the slash wins; the separate keys are asked in turn only while the total is
  // still 0.
  if (out.TrackTotal == 0) out.TrackTotal = leadingNumber(firstValue(props, "TRACKTOTAL"));
  if (out.TrackTotal == 0) out.TrackTotal = leadingNumber(firstValue(props, "TOTALTRACKS"));
  const std::string discNumber = firstValue(props, "DISCNUMBER");
  out.Disc = leadingNumber(discNumber);
  out.DiscTotal = afterSlash(discNumber);
  if (out.DiscTotal == 0) out.DiscTotal = leadingNumber(firstValue(props, "DISCTOTAL"));
  if (out.DiscTotal == 0) out.DiscTotal = leadingNumber(firstValue(props, "TOTALDISCS"));
}

// MIME type and bytes are set together or not at all, and a picture above kMaxArtwork is dropped
// whole instead of cut.
void fillArtwork(catalogue::AudioMetadata& out, const picture& pic) {
  if (!pic.found || pic.data.isEmpty() || pic.data.size() > kMaxArtwork) return;
  const std::string mime = base::SimpleLower(base::TrimSpace(pic.mime));
  if (mime != "image/jpeg" && mime != "image/png" && mime != "image/gif" && mime != "image/webp") return;
  out.ArtworkMIME = mime;
  out.Artwork.assign(pic.data.begin(), pic.data.end());
}

}  // namespace

// The stream is declared before the TagLib file objects, which use it without owning it, so it
// outlives them. Tags and picture are taken out inside each branch because the file object ends
// with it. An unknown extension or an invalid file gives an empty record.
catalogue::AudioMetadata extractAudio(const base::ReaderAt& file, std::int64_t size, std::string_view name) {
  catalogue::AudioMetadata out;
  const std::string ext = mediafile::ExtensionOf(name);
  readerStream stream(file, size, std::string(name));
  picture pic;
  if (ext == ".mp3" || ext == ".aac") {
    TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!f.isValid()) return {};
    fillFromTag(out, f.tag(), f.properties());
    // Passing false creates no tag when the file has none, so the pointer may be null;
    // firstID3Picture answers that with no picture.
    pic = firstID3Picture(f.ID3v2Tag(false));
  } else if (ext == ".m4a") {
    TagLib::MP4::File f(&stream, false);
    if (!f.isValid()) return {};
    fillFromTag(out, f.tag(), f.properties());
    pic = firstMP4Picture(f.tag());
  } else if (ext == ".flac") {
    TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!f.isValid()) return {};
    fillFromTag(out, f.tag(), f.properties());
    pic = firstFlacPicture(f.pictureList());
  } else if (ext == ".ogg") {
    TagLib::Ogg::Vorbis::File f(&stream, false);
    if (!f.isValid()) return {};
    fillFromTag(out, f.tag(), f.properties());
    if (f.tag() != nullptr) pic = firstFlacPicture(f.tag()->pictureList());
  } else if (ext == ".opus") {
    TagLib::Ogg::Opus::File f(&stream, false);
    if (!f.isValid()) return {};
    fillFromTag(out, f.tag(), f.properties());
    if (f.tag() != nullptr) pic = firstFlacPicture(f.tag()->pictureList());
  } else {
    return {};
  }
  fillArtwork(out, pic);
  return out;
}

}  // namespace zelvane::mediameta
