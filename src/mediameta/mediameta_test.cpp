/*
 * Checks Extract and cleanText on input built during the run. Pictures and audio are made with
 * FFmpeg in a temporary directory and then altered: segments are spliced into a JPEG, tags and
 * artwork are written through TagLib. extractFile loads the result into memory and runs Extract
 * with the capability of its extension, or with one that does not match the content. The book and
 * text tests work from memory and need no FFmpeg.
 */
#include "mediameta/mediameta.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>

#include "bookfile/test_books.h"
#include "childproc/childproc.h"
#include "testsupport/matchers.h"
#include "thumbnail/test_util.h"

namespace zelvane::mediameta {
namespace {

namespace fs = std::filesystem;

using thumbnail::testing_util::TempDir;

// A file that cannot be opened gives empty bytes, not an error.
base::Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& path, const base::Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Makes a file with FFmpeg, or skips the test when it is not installed.
bool makeWithFFmpeg(const std::vector<std::string>& args, const std::string& out) {
  // False stands both for a missing FFmpeg and for a failed run. The tests therefore skip on their
  // first call and assert on the later ones, when FFmpeg is known to work.
  auto ffmpeg = childproc::LookPath("ffmpeg");
  if (!ffmpeg.ok()) return false;
  childproc::Spec spec;
  spec.executable = *ffmpeg;
  spec.args = {"-hide_banner", "-loglevel", "error", "-y"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // The output path goes last, after the options that belong to it; -y above lets FFmpeg overwrite
  // without asking.
  spec.args.push_back(out);
  spec.env = childproc::MinimalEnvironment(*ffmpeg);
  return !childproc::Run(base::Context(), spec).err;
}

// Only the last part of the path is passed as the name, which is enough because Extract needs no
// more than its extension.
ExtractedMetadata extractFile(const std::string& path, const mediafile::Capability& cap) {
  const base::Bytes bytes = readFile(path);
  base::BytesReader r(bytes);
  return Extract(r, static_cast<std::int64_t>(bytes.size()), fs::path(path).filename().string(), cap);
}

// The result is dereferenced unchecked, so the name must have an extension that ForExtension
// knows.
mediafile::Capability capabilityOf(const std::string& name) { return *mediafile::ForExtension(name); }

base::Bytes segment(std::uint8_t marker, const base::Bytes& payload) {
  // The JPEG length field is big-endian and counts its own two bytes: a payload of 65000 is
  // written as 65002, or 0xFD 0xEA. A payload may therefore hold at most 65533 bytes.
  base::Bytes s = {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                   static_cast<std::uint8_t>(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// An EXIF APP1 segment naming the orientation (little-endian TIFF data).
base::Bytes exifSegment(int orientation) {
  // After "Exif" and two zeros comes the TIFF header: "II", 42 and the directory offset 8. The
  // directory has one entry, tag 0x0112 of type 3 (a 16-bit number) with count 1 and the
  // orientation as its value, then a zero offset for no further directory.
  base::Bytes p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                   0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
  return segment(0xE1, p);
}

// The JPEG with the segments placed right after its start marker.
base::Bytes withSegments(const base::Bytes& jpeg, const std::vector<base::Bytes>& segments) {
  base::Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(Extract, PicturesGiveTheirHeaderSizeAndOrientation) {
  TempDir d;
  if (!makeWithFFmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"}, d.file("plain.jpg"))) {
    GTEST_SKIP() << "ffmpeg is not installed; the pictures are made with it";
  }
  const base::Bytes jpeg = readFile(d.file("plain.jpg"));
  writeFile(d.file("turned.jpg"), withSegments(jpeg, {exifSegment(6)}));
  // Five 64 KiB segments put the EXIF segment past the first 256 KiB.
  std::vector<base::Bytes> padding(5, segment(0xE2, base::Bytes(65000, 0x55)));
  // Each padding segment takes 65004 bytes, so this one starts after 325022 bytes, beyond the
  // 262144 that extractImage reads. The orientation 6 is not seen and late.jpg is expected to give
  // 1.
  padding.push_back(exifSegment(6));
  writeFile(d.file("late.jpg"), withSegments(jpeg, padding));
  // A PNG signature with no valid header behind it makes DecodeConfig fail, which gives the
  // all-zero row below.
  writeFile(d.file("junk.png"), base::ToBytes("\x89PNG\r\n\x1a\nnot really"));
  for (const char* ext : {"png", "gif", "bmp", "tiff", "webp"}) {
    ASSERT_TRUE(makeWithFFmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"},
                               d.file(std::string("made.") + ext)));
  }
  struct {
    std::string name;
    std::int32_t w, h;
    int orientation;
  } cases[] = {
      {"plain.jpg", 64, 48, 1}, {"turned.jpg", 64, 48, 6}, {"late.jpg", 64, 48, 1}, {"made.png", 64, 48, 1},
      {"made.gif", 64, 48, 1},  {"made.bmp", 64, 48, 1},   {"made.tiff", 64, 48, 1}, {"made.webp", 64, 48, 1},
      {"junk.png", 0, 0, 0},
  };
  for (const auto& c : cases) {
    ExtractedMetadata m = extractFile(d.file(c.name), capabilityOf(c.name));
    EXPECT_EQ(m.Width, c.w) << c.name;
    EXPECT_EQ(m.Height, c.h) << c.name;
    EXPECT_EQ(m.Orientation, c.orientation) << c.name;
    EXPECT_EQ(m.Audio, catalogue::AudioMetadata{}) << c.name;
  }
  // Only the media type chooses: a video, a PDF and an AZW3 get nothing.
  for (const char* name : {"clip.mp4", "book.pdf", "book.azw3", "book.epub"}) {
    auto cap = mediafile::ForExtension(name);
    ASSERT_TRUE(cap.has_value()) << name;
    // The bytes are a good JPEG each time, so a width here would mean that the content had been
    // looked at instead of the capability. The EPUB case does reach extractBook, which cannot open
    // a JPEG as a book.
    ExtractedMetadata m = extractFile(d.file("turned.jpg"), *cap);
    EXPECT_EQ(m.Width, 0) << name;
    EXPECT_EQ(m.Orientation, 0) << name;
    EXPECT_EQ(m.Book, catalogue::BookMetadata{}) << name;
  }
}

void tagCommon(TagLib::Tag* tag, const std::string& title) {
  // The title is marked as UTF-8 because the MP4 case passes "\xc3\xa9t\xc3\xa9", which would
  // otherwise be taken as Latin-1.
  tag->setTitle(TagLib::String(title, TagLib::String::UTF8));
  tag->setArtist("The Artist");
  tag->setAlbum("An Album");
  tag->setGenre("Ambient");
  tag->setYear(2021);
}

// Starts from the properties already in the file, so the title and the other common tags survive
// setProperties. "3/12" should come back as track 3 of 12 and "1/2" as disc 1 of 2.
TagLib::PropertyMap numbering(TagLib::PropertyMap p) {
  p.replace("TRACKNUMBER", TagLib::StringList("3/12"));
  p.replace("DISCNUMBER", TagLib::StringList("1/2"));
  p.replace("ALBUMARTIST", TagLib::StringList("Various"));
  return p;
}

TagLib::FLAC::Picture* flacPicture(const std::string& mime, const base::Bytes& data) {
  // The picture is not freed here: addPicture takes ownership of it.
  auto* pic = new TagLib::FLAC::Picture();
  pic->setType(TagLib::FLAC::Picture::FrontCover);
  pic->setMimeType(mime);
  pic->setData(TagLib::ByteVector(reinterpret_cast<const char*>(data.data()), static_cast<unsigned>(data.size())));
  return pic;
}

TEST(Extract, AudioTagsAndArtworkOfTheFourTagFamilies) {
  TempDir d;
  if (!makeWithFFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5"}, d.file("a.mp3"))) {
    GTEST_SKIP() << "ffmpeg is not installed; the audio files are made with it";
  }
  for (const char* name : {"a.flac", "a.m4a", "a.ogg"}) {
    ASSERT_TRUE(makeWithFFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5"}, d.file(name))) << name;
  }
  // These bytes only begin like a JPEG. That is enough, since artwork is copied without being
  // decoded, and the same bytes serve under each MIME type.
  const base::Bytes art = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5};
  // 600 characters exceed kMaxTagText, so the FLAC title must come back as 512.
  const std::string longTitle(600, 't');
  const TagLib::ByteVector artVector(reinterpret_cast<const char*>(art.data()), static_cast<unsigned>(art.size()));
  {
    // Each file is tagged in a block of its own, so the TagLib object is gone before extractFile
    // reads the file.
    TagLib::MPEG::File f(d.file("a.mp3").c_str());
    TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
    tagCommon(tag, "Line\nbreak\tand\t\ttabs  ");
    f.setProperties(numbering(f.properties()));
    // Two pictures with different types show which one is taken; the spaces and capitals of the
    // first must be cleaned before its type is accepted. The tag owns the frames once they are
    // added.
    for (const char* mime : {" Image/JPEG ", "image/png"}) {
      auto* pic = new TagLib::ID3v2::AttachedPictureFrame();
      pic->setMimeType(mime);
      pic->setPicture(artVector);
      tag->addFrame(pic);
    }
    ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2));
  }
  {
    TagLib::FLAC::File f(d.file("a.flac").c_str());
    tagCommon(f.xiphComment(true), longTitle);
    f.setProperties(numbering(f.properties()));
    f.addPicture(flacPicture("image/bmp", art));
    ASSERT_TRUE(f.save());
  }
  {
    TagLib::MP4::File f(d.file("a.m4a").c_str());
    tagCommon(f.tag(), "\xc3\xa9t\xc3\xa9");
    f.setProperties(numbering(f.properties()));
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, artVector));
    f.tag()->setItem("covr", covers);
    ASSERT_TRUE(f.save());
  }
  {
    TagLib::Ogg::Vorbis::File f(d.file("a.ogg").c_str());
    tagCommon(f.tag(), "Ogg title");
    f.setProperties(numbering(f.properties()));
    f.tag()->addPicture(flacPicture("image/webp", art));
    ASSERT_TRUE(f.save());
  }
  struct {
    std::string name;
    std::string title;
    std::string mime;  // empty: no artwork kept
  } cases[] = {
      {"a.mp3", "Line break and tabs", "image/jpeg"},  // the first picture, its type cleaned
      {"a.flac", std::string(512, 't'), ""},           // BMP artwork is not kept
      {"a.m4a", "\xc3\xa9t\xc3\xa9", "image/png"},
      {"a.ogg", "Ogg title", "image/webp"},
  };
  for (const auto& c : cases) {
    ExtractedMetadata m = extractFile(d.file(c.name), capabilityOf(c.name));
    const catalogue::AudioMetadata& a = m.Audio;
    EXPECT_EQ(a.Title, c.title) << c.name;
    EXPECT_EQ(a.Artist, "The Artist") << c.name;
    EXPECT_EQ(a.Album, "An Album") << c.name;
    EXPECT_EQ(a.AlbumArtist, "Various") << c.name;
    EXPECT_EQ(a.Genre, "Ambient") << c.name;
    EXPECT_EQ(a.Year, 2021) << c.name;
    EXPECT_EQ(a.Track, 3) << c.name;
    EXPECT_EQ(a.TrackTotal, 12) << c.name;
    EXPECT_EQ(a.Disc, 1) << c.name;
    EXPECT_EQ(a.DiscTotal, 2) << c.name;
    EXPECT_EQ(a.ArtworkMIME, c.mime) << c.name;
    // The FLAC row has no MIME type, so its artwork must be empty too: a refused type may not
    // leave bytes behind.
    EXPECT_EQ(a.Artwork, c.mime.empty() ? base::Bytes{} : art) << c.name;
    EXPECT_EQ(m.Width, 0) << c.name;
  }
  // Tags that do not parse give an empty record, not an error.
  writeFile(d.file("junk.flac"), base::ToBytes("fLaC but nothing else"));
  EXPECT_EQ(extractFile(d.file("junk.flac"), capabilityOf("junk.flac")).Audio, catalogue::AudioMetadata{});
}

// Some inputs are split into adjacent literals because a hex escape takes in each hex digit that
// follows: "\x01b" would be one character. With limit 3, the two-byte letter after "ab" does not
// fit whole, so the result is cut back to 2 bytes.
TEST(CleanText, SpacesControlsAndByteLimit) {
  struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"  a \t\n b  ", 512, "a b"},
      {"a\x01" "b\x1f" "c", 512, "abc"},
      {"abcdef", 4, "abcd"},
      {"ab\xc3\xa9", 3, "ab"},  // never half a character
      {"x\xff", 512, "x\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in, c.limit), c.out) << c.in;
}

TEST(Book, FactsComeFromTheBookReader) {
  base::Bytes epub = bookfile::testing::BuildZip(bookfile::testing::Epub2Files());
  base::BytesReader er(epub);
  ExtractedMetadata m = Extract(er, static_cast<std::int64_t>(epub.size()), "b.epub", capabilityOf("b.epub"));
  EXPECT_EQ(m.Book.Title, "The Marker Book");
  EXPECT_EQ(m.Book.Author, "Ada Writer");
  EXPECT_EQ(m.Book.ChapterCount, 2);
  EXPECT_EQ(m.Book.CoverMIME, "image/jpeg");
  EXPECT_FALSE(m.Book.Cover.empty());

  base::Bytes cbz = bookfile::testing::BuildZip({{"1.png", "\x89PNG one"}, {"2.png", "\x89PNG two"}});
  base::BytesReader cr(cbz);
  // The whole record is replaced, so nothing from the EPUB can linger in the checks below. In a
  // CBZ each of the two images counts as a chapter, the first is the cover, and there is no title.
  m = Extract(cr, static_cast<std::int64_t>(cbz.size()), "c.cbz", capabilityOf("c.cbz"));
  EXPECT_EQ(m.Book.ChapterCount, 2);
  EXPECT_EQ(m.Book.CoverMIME, "image/png");
  EXPECT_EQ(base::AsString(m.Book.Cover), "\x89PNG one");
  EXPECT_TRUE(m.Book.Title.empty());
}

}  // namespace
}  // namespace zelvane::mediameta
