/*
 * Exercises detection through its public functions. Most cases build content in memory, pass it
 * through the detect helper and compare the status, with makeZip supplying archives for the EPUB
 * and CBZ rules. The DetectFileTest fixture works on real paths in one temporary directory shared
 * by its tests, which its suite setup fills with ffmpeg output when that program is installed.
 * GeneratedMedia is skipped without ffmpeg, and the other fixture tests run either way.
 */
#include "mediafile/detect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "childproc/childproc.h"

namespace zelvane::mediafile {
namespace {

using base::Bytes;

// A plain literal passed here ends at its first NUL, so content with embedded zeros has to arrive
// as a string of explicit length.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Passes the true content length as the size, so these cases never have a size that disagrees with
// the data.
Detection detect(const Bytes& content, std::string_view name) {
  base::BytesReader r(content);
  return DetectReader(&r, static_cast<std::int64_t>(content.size()), name);
}

// Builds a ZIP archive in memory, entries in the order given.
Bytes makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  // Takes a second reference, because zip_close gives up the archive's own. Without it the buffer
  // would be gone before the finished bytes are read back.
  zip_source_keep(buf);
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    // The final 0 leaves the data with the caller. libzip reads it only in zip_close, so the
    // entries must stay alive until then.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_RAW);
    EXPECT_GE(idx, 0) << zip_strerror(za);
    // Stored entries keep their data verbatim, so the archive's contents don't depend on a
    // compressor.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // The archive is written into the buffer here, so the size and the bytes can be fetched only
  // afterwards.
  EXPECT_EQ(zip_close(za), 0);
  Bytes out;
  zip_stat_t st;
  zip_source_stat(buf, &st);
  out.resize(st.size);
  zip_source_open(buf);
  zip_source_read(buf, out.data(), out.size());
  zip_source_close(buf);
  // Releases the reference taken by zip_source_keep.
  zip_source_free(buf);
  zip_error_fini(&err);
  return out;
}

const std::string kMimetype = "application/epub+zip";

// Fails each read with an I/O error. As this is not end of file, DetectReader takes its error
// branch instead of treating the result as a short read.
class FailingReader final : public base::ReaderAt {
public:
  base::IOResult ReadAt(base::MutableByteView, std::int64_t) const override {
    return {0, base::PathErr("read", "x", EIO)};
  }
};

// The extension is sought in the last path component only, so the dot in "folder.d/file" does not
// count. For "photo.tar.GZ" it is the part after the last dot, in lower case.
TEST(DetectReader, UnknownAndMissingExtensions) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"folder.d/file", ""}, {"archive", ""}, {"photo.tar.GZ", ".gz"}};
  for (const Case& c : cases) {
    Detection d = detect(bytes("whatever"), c.name);
    EXPECT_FALSE(d.verified);
    EXPECT_EQ(d.capability.Extension, c.ext);
    EXPECT_EQ(d.capability.MediaType, "unknown");
    EXPECT_EQ(d.capability.Status, "unsupported");
    EXPECT_EQ(d.capability.Message, "This file type is not supported.");
    // Unlike the corrupt and DRM results, an unsupported type carries no message identity.
    EXPECT_FALSE(d.capability.MessageIdentity.has_value());
    EXPECT_EQ(d.capability.MIMEType, "");
    EXPECT_EQ(d.capability.Format, "");
  }
}

// One name for each wording of the corrupt message; the MP4 takes the general branch.
TEST(DetectReader, CorruptMessagesByMediaType) {
  struct Case {
    const char* name;
    const char* message;
    const char* key;
  } cases[] = {
      {"a.pdf", "This book appears to be damaged or does not match its file extension.",
       "target.capability.corrupt.book"},
      {"a.flac", "This audio file appears to be damaged or does not match its file extension.",
       "target.capability.corrupt.audio"},
      {"a.jpg", "Zelvane couldn't decode this image. It may be damaged or use a misleading file extension.",
       "target.capability.corrupt.image"},
      {"a.mp4", "This media file appears to be damaged or does not match its file extension.",
       "target.capability.corrupt.media"},
  };
  FailingReader failing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int variant = 0; variant < 3; ++variant) {
      // Three ways to have no usable content: size zero, a null reader, and a reader whose read
      // fails. The first two stop before any read. All must give the same result.
      Detection d = variant == 0   ? detect(Bytes{}, c.name)
                    : variant == 1 ? DetectReader(nullptr, 100, c.name)
                                   : DetectReader(&failing, 100, c.name);
      EXPECT_FALSE(d.verified);
      EXPECT_EQ(d.capability.Status, "corrupt");
      EXPECT_EQ(d.capability.Message, c.message);
      // Has to be an ASSERT, since the next lines dereference the optional.
      ASSERT_TRUE(d.capability.MessageIdentity.has_value());
      EXPECT_EQ(d.capability.MessageIdentity->Text, c.message);
      EXPECT_EQ(d.capability.MessageIdentity->Key, c.key);
      EXPECT_EQ(d.capability.Format, ForExtension(c.name)->Format);  // the row's other fields stay
      EXPECT_EQ(d.capability.Core, ForExtension(c.name)->Core);
    }
  }
}

// Builds the start of an ISO media file, with the brands from offset 8 and zeros up to 64 bytes.
std::string ftyp(std::string brands) {
  // The literal is split because "f" is a hex digit and would otherwise be taken into the \x20
  // escape. The length 8 keeps the leading NULs.
  std::string box = std::string("\0\0\0\x20" "ftyp", 8) + brands;
  box.resize(64, '\0');
  return box;
}

TEST(DetectReader, SignatureChecks) {
  // The marker fills bytes 1019 to 1023, the last place where it fits in the 1024-byte window.
  std::string pdfAt1019(1019, ' ');
  pdfAt1019 += "%PDF-1.7";
  // One byte further on, the final dash falls outside the window and the search fails.
  std::string pdfAt1020(1020, ' ');
  pdfAt1020 += "%PDF-1.7";
  std::string ogg = "OggS" + std::string(100, '\0');
  std::string opus = ogg + "OpusHead";
  // Sixty bytes of filler put the marker at the offset where the check looks for it. Cutting the
  // string to 67 bytes, as a case below does, removes the marker's last letter.
  std::string mobi(60, '\0');
  mobi += "BOOKMOBI" + std::string(10, '\0');
  // Four bytes of length, four of "ftyp" and 120 of filler put the brand at offset 128, just past
  // the searched window.
  std::string brandLate = std::string("\0\0\0\x20", 4) + "ftyp" + std::string(120, 'x') + "isom";
  struct Case {
    std::string name;
    std::string content;
    // Also yields the expected verified flag: whatever is not "corrupt" must be verified,
    // including formats that are unsupported or protected.
    const char* status;
  } cases[] = {
      {"a.mp4", ftyp("isomiso2"), "supported"},
      {"a.mov", ftyp("qt  "), "supported"},
      {"a.m4v", ftyp("M4V mp42"), "supported"},
      {"a.mp4", ftyp("dash"), "corrupt"},
      {"a.mp4", brandLate, "corrupt"},  // brand beyond the first 128 bytes
      {"a.mp4", std::string("\0\0\0\x20" "xxxxisom", 12), "corrupt"},
      {"a.m4a", ftyp("M4A "), "supported"},
      {"a.m4a", ftyp("avc1"), "corrupt"},
      {"a.heic", ftyp("mif1heic"), "platform_codec"},
      {"a.heif", ftyp("isom"), "corrupt"},
      {"a.mkv", "\x1A\x45\xDF\xA3 rest", "supported"},
      {"a.webm", "\x1A\x45\xDF", "corrupt"},
      {"a.avi", std::string("RIFF\0\0\0\0AVI LIST", 16), "supported"},
      {"a.avi", std::string("RIFF\0\0\0\0WAVE", 12), "corrupt"},
      {"a.wav", std::string("RIFF\0\0\0\0WAVE", 12), "supported"},
      {"a.webp", std::string("RIFF\0\0\0\0WEBP", 12), "supported"},
      {"a.webp", std::string("RIFF\0\0\0\0WEB", 11), "corrupt"},
      {"a.jpg", "\xFF\xD8\xFF\xE0", "supported"},
      {"a.jpg", "\x89PNG\r\n\x1A\n....", "corrupt"},  // a PNG named .jpg
      {"a.png", "\x89PNG\r\n\x1A\n", "supported"},
      {"a.gif", "GIF89a", "supported"},
      {"a.gif", "GIF88a", "corrupt"},
      {"a.bmp", "BM", "platform_codec"},
      {"a.tif", std::string("II*\0", 4), "platform_codec"},
      {"a.tiff", std::string("MM\0*", 4), "platform_codec"},
      {"a.tiff", "MM*", "corrupt"},
      {"a.mp3", "ID3\x04", "supported"},
      {"a.mp3", "\xFF\xFB\x90", "supported"},
      {"a.mp3", "\xFF\xD0", "corrupt"},
      {"a.aac", "\xFF\xF1", "supported"},
      {"a.aac", "\xFF\xFB", "corrupt"},
      {"a.flac", "fLaC", "supported"},
      {"a.ogg", ogg, "platform_codec"},
      {"a.opus", ogg, "corrupt"},
      {"a.opus", opus, "platform_codec"},
      {"a.pdf", pdfAt1019, "supported"},
      {"a.pdf", pdfAt1020, "corrupt"},
      {"a.mobi", mobi, "unsupported"},
      {"a.azw", mobi, "drm_protected"},
      {"a.azw3", mobi, "drm_protected"},
      {"a.mobi", mobi.substr(0, 67), "corrupt"},
      {"a.cbr", "Rar!\x1A\x07\x00", "corrupt"},
  };
  for (const Case& c : cases) {
    // Several rows share a name, so the row's index is added to tell them apart in a failure.
    SCOPED_TRACE(c.name + " " + std::to_string(&c - cases));
    Detection d = detect(bytes(c.content), c.name);
    EXPECT_EQ(d.capability.Status, c.status);
    EXPECT_EQ(d.verified, std::string(c.status) != "corrupt");
  }
  // An upper-case extension must find the same table row.
  Detection azw = detect(bytes(mobi), "Book.AZW3");
  EXPECT_EQ(azw.capability.Message, "This book may be protected by Kindle DRM and cannot be opened by Zelvane.");
  EXPECT_EQ(azw.capability.MessageIdentity->Key,
            "backend.detect_reader.status_message.this_book_may_be_protected_by_kindle_drm_and_cannot_be_opened_by_"
            "zelvane");
  // The MOBI row keeps its own note.
  EXPECT_EQ(detect(bytes(mobi), "a.mobi").capability.Message, "MOBI is recognised but is not supported by this build.");
}

TEST(DetectReader, OnlyTheFirst64KiBAreRead) {
  // The codec marker starts at offset 70004, beyond the 65536 bytes that are read. The Ogg
  // signature at the front still matches, so only the missing marker can cause the failure.
  std::string opusLate = "OggS" + std::string(70000, '\0') + "OpusHead";
  EXPECT_EQ(detect(bytes(opusLate), "a.opus").capability.Status, "corrupt");
}

// Covers both steps for an EPUB: which mimetype entry decides, and which side files and words mean
// DRM. Expected results again give the verified flag, so a protected book counts as verified.
TEST(DetectReader, EpubPackageAndDRMRules) {
  struct Case {
    // Serves only to label a failure.
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* status;
  } cases[] = {
      {"plain", {{"mimetype", kMimetype}, {"OEBPS/content.opf", "<package/>"}}, "supported"},
      {"mimetype not first", {{"OEBPS/a.xhtml", "x"}, {"mimetype", kMimetype}}, "supported"},
      {"newline", {{"mimetype", kMimetype + "\n"}}, "corrupt"},
      {"name case", {{"MIMETYPE", kMimetype}}, "corrupt"},
      {"no mimetype", {{"a.xhtml", "x"}}, "corrupt"},
      {"oversized mimetype passed over",
       {{"mimetypA", std::string(129, 'a')}, {"mimetype", kMimetype}},
       "supported"},
      {"first small mimetype decides", {{"mimetypA", "application/zip"}, {"mimetype", kMimetype}}, "corrupt"},
      {"rights with backslash and capital",
       {{"mimetype", kMimetype}, {"META-INF\\rights.xml", "<Rights>adobe</Rights>"}},
       "drm_protected"},
      {"encryption without words",
       {{"mimetype", kMimetype}, {"META-INF/encryption.xml", "<encryption><font/></encryption>"}},
       "supported"},
      {"encryptedkey",
       {{"mimetype", kMimetype}, {"meta-inf/ENCRYPTION.xml", "<EncryptedKey/>"}},
       "drm_protected"},
      {"fairplay", {{"mimetype", kMimetype}, {"META-INF/rights.xml", "FairPlay"}}, "drm_protected"},
      {"other entries ignored", {{"mimetype", kMimetype}, {"META-INF/other.xml", "adept rights"}}, "supported"},
      {"oversized DRM entry", {{"mimetype", kMimetype}, {"META-INF/rights.xml", std::string(1048577, ' ')}},
       "drm_protected"},
      {"DRM entry at the limit", {{"mimetype", kMimetype}, {"META-INF/rights.xml", std::string(1048576, ' ')}},
       "supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // libzip will not write two entries of one name: the first is renamed
    // in place, in its local header and the central directory.
    Bytes zip = makeZip(c.entries);
    // Has the same length as "mimetype", so the renaming moves no offset in the archive. Entry
    // names are not part of the checksum, so that stays valid too.
    std::string_view placeholder = "mimetypA";
    // Scans the whole archive, contents included, so no case may use the placeholder as entry
    // data. Writing the bound as a sum avoids the wrap that a subtraction would cause for an
    // archive shorter than the name.
    for (std::size_t i = 0; i + placeholder.size() <= zip.size(); ++i) {
      if (std::equal(placeholder.begin(), placeholder.end(), zip.begin() + static_cast<std::ptrdiff_t>(i))) {
        // Turns the final "A" into "e".
        zip[i + 7] = 'e';
      }
    }
    Detection d = detect(zip, "Book.epub");
    EXPECT_EQ(d.capability.Status, c.status);
    EXPECT_EQ(d.verified, std::string(c.status) != "corrupt");
  }
  // Index 7 is the backslash case, which is protected. A row inserted above it would shift this
  // index.
  Detection drm = detect(makeZip(cases[7].entries), "b.epub");
  EXPECT_EQ(drm.capability.Message, "This book is protected by DRM that Zelvane cannot open.");
  EXPECT_EQ(drm.capability.MessageIdentity->Key,
            "backend.detect_reader.status_message.this_book_is_protected_by_drm_that_zelvane_cannot_open");
}

// Checks which names count as pictures and where the limit on entries lies.
TEST(DetectReader, CbzArchiveRule) {
  // An upper-case extension counts, and the text file ahead of it does no harm.
  EXPECT_EQ(detect(makeZip({{"notes.txt", "x"}, {"pages/001.JPG", "x"}}), "c.cbz").capability.Status, "supported");
  EXPECT_EQ(detect(makeZip({{"page.webp", "x"}}), "c.cbz").capability.Status, "supported");
  // Here "jpg" is a folder name and not an extension, so the archive holds no picture.
  EXPECT_EQ(detect(makeZip({{"notes.txt", "x"}, {"jpg/readme", "x"}}), "c.cbz").capability.Status, "corrupt");

  std::vector<std::pair<std::string, std::string>> many;
  // Exactly the largest number of entries accepted. Empty contents suffice because the rule looks
  // only at names.
  for (int i = 0; i < 10000; ++i) many.emplace_back("p" + std::to_string(i) + ".png", "");
  Bytes at = makeZip(many);
  EXPECT_EQ(detect(at, "c.cbz").capability.Status, "supported");
  // Entry 10001 crosses the limit, so the archive fails although it is full of pictures.
  many.emplace_back("extra.png", "");
  EXPECT_EQ(detect(makeZip(many), "c.cbz").capability.Status, "corrupt");
}

TEST(DetectReader, DamagedArchives) {
  // Has what both the EPUB and the CBZ rule ask for, so the failures below come from the damage
  // and not from a missing entry.
  Bytes good = makeZip({{"mimetype", kMimetype}, {"page.png", "x"}});
  // Cut before the end record, and with the central directory overwritten.
  Bytes cut(good.begin(), good.end() - 10);
  Bytes smashed = good;
  // Counts back over the 22-byte end record and the fixed 46 bytes of two directory headers. The
  // two names, 8 bytes each, are left out, so the overwriting starts inside the directory and not
  // at its first byte.
  std::size_t cd = smashed.size() - 22 - 2 * 46;
  for (std::size_t i = cd; i < cd + 40; ++i) smashed[i] = 0xEE;
  // The last item has a local header signature and nothing else of an archive, which shows that
  // the leading bytes alone are not enough.
  for (const Bytes& b : {cut, smashed, bytes("PK\x03\x04 not really")}) {
    EXPECT_EQ(detect(b, "x.epub").capability.Status, "corrupt");
    EXPECT_EQ(detect(b, "x.cbz").capability.Status, "corrupt");
  }
  // An empty archive has no entries.
  EXPECT_EQ(detect(makeZip({}), "x.cbz").capability.Status, "corrupt");
}

// Real files made by FFmpeg, and DetectFile's own rules.
class DetectFileTest : public ::testing::Test {
protected:
  // Runs once for the whole suite. The directory is made before ffmpeg is looked for, since the
  // tests that don't need ffmpeg use it too.
  static void SetUpTestSuite() {
    std::string t = "/tmp/mediafile-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    dir_ = ::mkdtemp(t.data());
    auto ffmpeg = childproc::LookPath("ffmpeg");
    // Leaves ffmpeg_ empty, which the tests read as a sign that no media was generated.
    if (!ffmpeg.ok()) return;
    ffmpeg_ = *ffmpeg;
    // At 5 frames a second for 0.4 seconds this comes to two small frames, which keeps the
    // encoding short.
    const std::string video = "testsrc=size=32x24:rate=5:duration=0.4";
    const std::string audio = "sine=duration=0.3";
    struct Make {
      const char* name;
      std::vector<std::string> args;
    } makes[] = {
        {"clip.mp4", {"-f", "lavfi", "-i", video, "-c:v", "mpeg4"}},
        {"clip.mkv", {"-f", "lavfi", "-i", video, "-c:v", "mpeg4"}},
        {"tone.mp3", {"-f", "lavfi", "-i", audio, "-c:a", "libmp3lame"}},
        {"tone.flac", {"-f", "lavfi", "-i", audio, "-c:a", "flac"}},
        {"still.jpg", {"-f", "lavfi", "-i", video, "-frames:v", "1"}},
        {"still.png", {"-f", "lavfi", "-i", video, "-frames:v", "1"}},
    };
    for (const Make& m : makes) {
      childproc::Spec spec;
      spec.executable = ffmpeg_;
      // Without -nostdin ffmpeg could read the test's standard input, and without -y it could ask
      // before overwriting.
      spec.args = {"-nostdin", "-v", "error", "-y"};
      spec.args.insert(spec.args.end(), m.args.begin(), m.args.end());
      // The output path must follow the options, as ffmpeg applies options to the file named after
      // them.
      spec.args.push_back(dir_ + "/" + m.name);
      spec.env = childproc::MinimalEnvironment(ffmpeg_);
      spec.timeout = std::chrono::seconds(30);
      auto r = childproc::Run(base::Context(), spec);
      // A failed ASSERT leaves the setup at once, so the remaining files are not made.
      ASSERT_FALSE(r.err) << m.name << ": " << r.err.Text() << " " << std::string(r.stderrData.begin(), r.stderrData.end());
    }
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Copies under a new name and leaves the source alone, so other tests can still use the
  // original. Binary mode keeps the bytes unchanged.
  static std::string copyAs(const std::string& from, const std::string& to) {
    std::ifstream in(dir_ + "/" + from, std::ios::binary);
    std::ofstream out(dir_ + "/" + to, std::ios::binary);
    out << in.rdbuf();
    return dir_ + "/" + to;
  }

  // Static because the suite's setup and teardown are static and the tests share one directory.
  static std::string dir_;
  static std::string ffmpeg_;
};
std::string DetectFileTest::dir_;
std::string DetectFileTest::ffmpeg_;

TEST_F(DetectFileTest, GeneratedMedia) {
  if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg); generated-media checks skipped";
  for (const char* name : {"clip.mp4", "clip.mkv", "tone.mp3", "tone.flac", "still.jpg", "still.png"}) {
    SCOPED_TRACE(name);
    DetectFileResult r = DetectFile(dir_ + "/" + name);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.capability.Status, "supported");
    // Compares the whole capability: on success detection must hand back the table row unaltered.
    EXPECT_EQ(r.capability, *ForExtension(name));
  }
  // Misnamed: a PNG as .jpg, an MP4 as .mkv, a FLAC as .mp3.
  for (auto [from, to] : {std::pair{"still.png", "png-as.jpg"}, {"clip.mp4", "mp4-as.mkv"}, {"tone.flac", "flac-as.mp3"}}) {
    // Each file is intact and only its name is wrong, so the verdict rests on the signature check
    // for the new extension.
    DetectFileResult r = DetectFile(copyAs(from, to));
    EXPECT_EQ(r.capability.Status, "corrupt") << to;
    EXPECT_FALSE(r.verified);
  }
  // An MP4 with a damaged head.
  std::string damaged = copyAs("clip.mp4", "damaged.mp4");
  {
    // Opening for both input and output keeps the rest of the file, where output alone would
    // truncate it. The enclosing block closes the stream, so the change is on disk before
    // detection reads it.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 4 is where "ftyp" stands, so the brands survive but the box is no longer recognised.
    f.seekp(4);
    f.write("XXXX", 4);
  }
  EXPECT_EQ(DetectFile(damaged).capability.Status, "corrupt");
}

// Takes in-memory archives through a real path, and needs no ffmpeg.
TEST_F(DetectFileTest, RealEpubAndCbzFiles) {
  Bytes epub = makeZip({{"mimetype", kMimetype}, {"META-INF/container.xml", "<container/>"}});
  Bytes cbz = makeZip({{"001.png", "x"}});
  for (auto [name, data] : {std::pair{"book.epub", &epub}, {"comic.cbz", &cbz}}) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before DetectFile opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data->data()),
                                                static_cast<std::streamsize>(data->size()));
    DetectFileResult r = DetectFile(path);
    EXPECT_TRUE(r.verified) << name;
    EXPECT_EQ(r.capability.Status, "supported");
  }
}

// Each path must yield the platform's own error number and no classification, even where the name
// ends in a known extension.
TEST_F(DetectFileTest, OpenFailuresAreReturnedAsTheyCame) {
  struct Case {
    std::string path;
    int errnum;
  };
  // Without ffmpeg the target does not exist. The result is ELOOP all the same, because the final
  // link is refused rather than followed.
  std::string link = dir_ + "/link.mp4";
  ::symlink((dir_ + "/clip.mp4").c_str(), link.c_str());
  std::string fifo = dir_ + "/pipe.mp4";
  ::mkfifo(fifo.c_str(), 0600);
  // A link to itself.
  std::string loop = dir_ + "/loop.mp4";
  ::symlink(loop.c_str(), loop.c_str());
  // The expected error for the path below clip.mp4 depends on ffmpeg: with the clip present a
  // regular file stands where a folder is needed, giving ENOTDIR, and otherwise the name is
  // missing, giving ENOENT.
  Case cases[] = {
      {dir_ + "/missing.mp4", ENOENT},
      {link, ELOOP},
      {loop, ELOOP},
      {dir_ + "/clip.mp4/inner.mp4", ffmpeg_.empty() ? ENOENT : ENOTDIR},
      {"/" + std::string(5000, 'a') + ".mp4", ENAMETOOLONG},
      {fifo, EINVAL},  // opened without blocking, then refused as not regular
      {dir_, EISDIR},
  };
  for (const Case& c : cases) {
    DetectFileResult r = DetectFile(c.path);
    ASSERT_TRUE(r.err) << c.path;
    EXPECT_EQ(base::ErrnoOf(r.err), c.errnum) << r.err.Text();
    // The capability must be wholly empty, as the error returns before the table is consulted.
    EXPECT_EQ(r.capability, Capability{});
    EXPECT_FALSE(r.verified);
  }
}

}  // namespace
}  // namespace zelvane::mediafile
