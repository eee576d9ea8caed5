/*
 * Pins the format table and its lookups to values written out by hand. One test compares the
 * complete table with a second copy of it, so an intended change to a row must be made in both
 * places. The others feed names, paths and MIME types through the lookup functions and compare the
 * JSON form character by character, including the order of its keys.
 */
#include "mediafile/capability.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace zelvane::mediafile {
namespace {

// Type and status are plain words here, not the constants from the header, so a changed constant
// fails the test too. There is no field for the message key; the keys are checked after the loop.
struct ExpectedRow {
  const char* ext;
  const char* mime;
  const char* type;
  const char* format;
  const char* status;
  bool core;
  const char* message;
};

// The table as the product defines it; these values are sealed into assets.
const ExpectedRow kExpected[] = {
    {".mp4", "video/mp4", "video", "MP4", "supported", true, ""},
    {".m4v", "video/x-m4v", "video", "M4V", "supported", true, ""},
    {".mov", "video/quicktime", "video", "MOV", "supported", true, ""},
    {".mkv", "video/x-matroska", "video", "MKV", "supported", true, ""},
    {".webm", "video/webm", "video", "WebM", "supported", true, ""},
    {".avi", "video/x-msvideo", "video", "AVI", "supported", true, ""},
    {".jpg", "image/jpeg", "image", "JPEG", "supported", true, ""},
    {".jpeg", "image/jpeg", "image", "JPEG", "supported", true, ""},
    {".png", "image/png", "image", "PNG", "supported", true, ""},
    {".webp", "image/webp", "image", "WebP", "supported", true, ""},
    {".gif", "image/gif", "image", "GIF", "supported", true, ""},
    {".bmp", "image/bmp", "image", "BMP", "platform_codec", false,
     "BMP is recognised and opens where the device image renderer supports it."},
    {".tif", "image/tiff", "image", "TIFF", "platform_codec", false,
     "TIFF is recognised and opens where the device image renderer supports it."},
    {".tiff", "image/tiff", "image", "TIFF", "platform_codec", false,
     "TIFF is recognised and opens where the device image renderer supports it."},
    {".heic", "image/heic", "image", "HEIC", "platform_codec", false,
     "This HEIC image requires a compatible image codec on this device."},
    {".heif", "image/heif", "image", "HEIF", "platform_codec", false,
     "This HEIF image requires a compatible image codec on this device."},
    {".mp3", "audio/mpeg", "audio", "MP3", "supported", true, ""},
    {".m4a", "audio/mp4", "audio", "M4A", "supported", true, ""},
    {".aac", "audio/aac", "audio", "AAC", "supported", true, ""},
    {".flac", "audio/flac", "audio", "FLAC", "supported", true, ""},
    {".wav", "audio/wav", "audio", "WAV", "supported", true, ""},
    {".ogg", "audio/ogg", "audio", "Ogg Vorbis", "platform_codec", false, ""},
    {".opus", "audio/ogg", "audio", "Opus", "platform_codec", false, ""},
    {".pdf", "application/pdf", "book", "PDF", "supported", true, ""},
    {".epub", "application/epub+zip", "book", "EPUB", "supported", true, ""},
    {".cbz", "application/vnd.comicbook+zip", "book", "CBZ", "supported", false, ""},
    {".cbr", "application/vnd.comicbook-rar", "book", "CBR", "unsupported", false,
     "CBR is recognised but is not supported by this build."},
    {".mobi", "application/x-mobipocket-ebook", "book", "MOBI", "unsupported", false,
     "MOBI is recognised but is not supported by this build."},
    {".azw", "application/vnd.amazon.ebook", "book", "AZW", "unsupported", false,
     "This Kindle format is recognised, but protected or unsupported books cannot be opened."},
    {".azw3", "application/vnd.amazon.ebook", "book", "AZW3", "unsupported", false,
     "This Kindle format is recognised, but protected or unsupported books cannot be opened."},
};

TEST(Table, EveryRowExactly) {
  // The equal count, together with finding each listed extension below, shows that the table has
  // neither missing nor additional rows, as the extensions listed here are all different.
  EXPECT_EQ(Extensions().size(), std::size(kExpected));
  for (const ExpectedRow& row : kExpected) {
    SCOPED_TRACE(row.ext);
    auto c = ForExtension(row.ext);
    // Stops the test at a missing row, because the lines below read through the optional.
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Extension, row.ext);
    EXPECT_EQ(c->MIMEType, row.mime);
    EXPECT_EQ(c->MediaType, row.type);
    EXPECT_EQ(c->Format, row.format);
    EXPECT_EQ(c->Status, row.status);
    EXPECT_EQ(c->Core, row.core);
    EXPECT_EQ(c->Message, row.message);
    // Made a std::string so that == compares text; on two const char pointers it would compare
    // addresses.
    std::string ext = row.ext;
    // These four are the unsupported formats. Others, such as .bmp, have a message but must have
    // no identity.
    bool identified = ext == ".cbr" || ext == ".mobi" || ext == ".azw" || ext == ".azw3";
    // An assertion that ends the test, since the identity is read next and must exist by then.
    ASSERT_EQ(c->MessageIdentity.has_value(), identified);
    if (identified) {
      EXPECT_EQ(c->MessageIdentity->Text, row.message);
      EXPECT_TRUE(c->MessageIdentity->Parameters.empty());
    }
    // Puts a letter in front, as in "x.mp4", so the MIME lookup is tried with a file name and not
    // a bare extension.
    EXPECT_EQ(MIMETypeForName(std::string("x") + row.ext), row.mime);
  }
  EXPECT_EQ(ForExtension(".cbr")->MessageIdentity->Key,
            "internal_backend.status_message.cbr_is_recognised_but_is_not_supported_by_this_build");
  EXPECT_EQ(ForExtension(".mobi")->MessageIdentity->Key,
            "internal_backend.status_message.mobi_is_recognised_but_is_not_supported_by_this_build");
  EXPECT_EQ(ForExtension(".azw")->MessageIdentity->Key,
            "internal_backend.status_message.this_kindle_format_is_recognised_but_protected_or_unsupported_books");
  // Same text as .azw but a key of its own, ending in ".2".
  EXPECT_EQ(ForExtension(".azw3")->MessageIdentity->Key,
            "internal_backend.status_message.this_kindle_format_is_recognised_but_protected_or_unsupported_books.2");
}

// Covers how a name is reduced to a table key: letter case, surrounding blanks, both kinds of path
// separator and names without a usable dot.
TEST(ForExtension, NamesPathsAndBareExtensions) {
  struct Case {
    const char* input;
    const char* found;  // extension of the row, or null
  } cases[] = {
      {"Movie.MP4", ".mp4"},
      {"  movie.mp4 \t", ".mp4"},
      {".mp4", ".mp4"},
      {"mp4", nullptr},
      {"folder.d/file", nullptr},
      {"folder.d\\file", nullptr},
      {"archive", nullptr},
      {"photo.tar.gz", nullptr},
      {"/media/x/Book.EPUB", ".epub"},
      {"C:\\Users\\a\\clip.MkV", ".mkv"},
      {"", nullptr},
      {"trailing.", nullptr},
  };
  // Names fail to match for different reasons. "mp4" has no dot, the dot in "folder.d/file"
  // belongs to the directory, "photo.tar.gz" yields ".gz", which is not in the table, and
  // "trailing." yields just a dot.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto row = ForExtension(c.input);
    // Compares presence both ways, so an unexpected row fails as well as a missing one, and row
    // can be read below when found is set.
    ASSERT_EQ(row.has_value(), c.found != nullptr);
    if (c.found) {
      EXPECT_EQ(row->Extension, c.found);
    }
  }
  // Tells apart two cases that look the same through ForExtension: here an extension exists but
  // has no row, while on the next line there is none because the slash is met first.
  EXPECT_EQ(ExtensionOf("photo.tar.gz"), ".gz");
  EXPECT_EQ(ExtensionOf("a/b.c/d"), "");
  EXPECT_EQ(MIMETypeForName("clip.unknown"), "");
  EXPECT_EQ(MIMETypeForName("token-without-dot"), "");
}

// The first inputs check that parameters, letter case and blanks do not matter. "application/zip"
// must stay unknown even though EPUB and CBZ have types ending in "+zip".
TEST(TypeFromMIME, Words) {
  struct Case {
    const char* mime;
    const char* type;
  } cases[] = {
      {"Video/MP4; codecs=avc1", "video"},
      {" image/png ", "image"},
      {"audio/flac", "audio"},
      {"application/pdf", "book"},
      {"APPLICATION/EPUB+ZIP;x=y", "book"},
      {"application/x-mobipocket-ebook", "book"},
      {"application/vnd.comicbook-rar", "book"},
      {"text/plain", "unknown"},
      {"application/zip", "unknown"},
      {"", "unknown"},
  };
  // EXPECT lets the loop go on after a mismatch, and the MIME text in the message shows which
  // input failed.
  for (const Case& c : cases) {
    EXPECT_EQ(TypeFromMIME(c.mime), c.type) << c.mime;
  }
}

// Compares the dumped text and not parsed values, so the order of keys and the omitted ones are
// part of the check.
TEST(Capability, JSONKeysAndOmissions) {
  // The assignment converts through to_json, which the JSON library finds in Capability's own
  // namespace. This row has neither message nor identity, so both keys must be absent.
  nlohmann::ordered_json j = *ForExtension(".mp4");
  EXPECT_EQ(j.dump(),
            R"({"extension":".mp4","mimeType":"video/mp4","mediaType":"video","format":"MP4","status":"supported",)"
            R"("core":true})");
  // Reuses j, so the expected text also shows that nothing is left from the .mp4 row. Here
  // identity and message are both present, and "parameters" is left out because it is empty.
  j = *ForExtension(".cbr");
  EXPECT_EQ(j.dump(),
            R"({"messageIdentity":{"text":"CBR is recognised but is not supported by this build.","key":)"
            R"("internal_backend.status_message.cbr_is_recognised_but_is_not_supported_by_this_build"},)"
            R"("extension":".cbr","mimeType":"application/vnd.comicbook-rar","mediaType":"book","format":"CBR",)"
            R"("status":"unsupported","core":false,"message":"CBR is recognised but is not supported by this build."})");
}

}  // namespace
}  // namespace zelvane::mediafile
