/*
 * Drives book reading through the library service from start to stop and checks what stays behind.
 * Books enter either as protected items through protectFile or as index entries through plainBook,
 * and the tests then compare answers, error identities, the number of open sessions and the state
 * of the item's lease. The service runs on the fixture's fake clock, so the time it stamps on a
 * reading position can be predicted. Locking, restoring and switching between the Full and Family
 * scopes are played through, as each decides whether a token or an item may still be used.
 */
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "bookfile/test_books.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/asset_view.h"
#include "library/books.h"
#include "library/playback_test_support.h"
#include "library/restore_waiting.h"
#include "testsupport/matchers.h"

namespace zelvane::library {

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The EPUB helper's chapter text contains this word, and the comic and PDF in the first test spell
// it out in their bytes, so a change here must be made there too.
constexpr std::string_view kMarker = "zelvanemarker";

// Every regular file below root whose bytes contain the text.
std::vector<std::string> filesContaining(const std::filesystem::path& root, std::string_view text) {
  // A root that cannot be opened gives an empty list, just like a tree without the text, so the
  // caller passes folders that exist.
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // The file is read whole and in binary, so a match is found at any offset and zero bytes do
    // not end the search.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

class BooksTest : public PlaybackFixture {
protected:
  // The service and the tests share one clock, which lets a test advance it and then expect
  // exactly that time in a saved record.
  const base::Clock* clockForService() override { return &clock; }

  // A plain book under the root with the facts the scanner would give it.
  std::string plainBook(const std::string& rel, const base::Bytes& bytes, const std::string& format,
                        const std::string& capability = "supported", const std::string& note = "",
                        std::optional<localisation::Message> noteIdentity = std::nullopt) {
    // The facts are recorded as given, without a look at the bytes, so a test can call a healthy
    // EPUB corrupt or MOBI. Each call makes a new ID and returns it for use with the service.
    writeAll(rootFile(rel), bytes);
    catalogue::IndexedMedia m = entry(rel);
    m.ID = catalogue::NewID();
    m.Private.Size = bytes.size();
    m.Private.Facts.MediaType = "book";
    m.Private.Facts.MediaFormat = format;
    // The type stays EPUB whatever format is passed, so a refusal of the MOBI entry cannot come
    // from the MIME type.
    m.Private.Facts.MIMEType = "application/epub+zip";
    m.Private.Facts.MediaCapability = capability;
    m.Private.Facts.CapabilityNote = note;
    m.Private.Facts.CapabilityNoteIdentity = std::move(noteIdentity);
    // The entry joins the earlier ones before the index is written, so books added by previous
    // calls stay listed.
    entries.push_back(m);
    writeIndex();
    return m.ID;
  }

  base::FakeClock clock;
};

// TMPDIR points into the test's own folder before the first import, so a temporary file that
// follows that variable lands where the scan at the end looks for it.
TEST_F(BooksTest, SecureModeBooksAreReadWithoutAPlainCopyOnDisk) {
  const std::filesystem::path tmp = dir.file("tmp");
  std::filesystem::create_directories(tmp);
  const char* oldTmp = std::getenv("TMPDIR");
  // The old value is copied because setenv may invalidate the pointer getenv returned. After that,
  // oldTmp is only tested for null.
  const std::string restoreTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  const std::string epub = protectFile("books/marker.epub", bookfile::testing::BuildZip(bookfile::testing::Epub2Files(), true));
  const std::string cbz = protectFile(
      "books/comic.cbz", bookfile::testing::BuildZip({{"1.png", "\x89PNG zelvanemarker one"}, {"2.png", "\x89PNG two"}}, true));
  const std::string pdfText = "%PDF-1.4 zelvanemarker pdf body";
  const std::string pdf = protectFile("books/paper.pdf", base::ToBytes(pdfText));
  ASSERT_FALSE(epub.empty());
  ASSERT_FALSE(cbz.empty());
  ASSERT_FALSE(pdf.empty());

  // The import stored the book's own facts.
  auto asset = cat().GetAsset(ctx, epub);
  ASSERT_TRUE(asset.ok());
  AssetView view = assetView(*asset);
  EXPECT_EQ(view.BookTitle, "The Marker Book");
  EXPECT_EQ(view.BookAuthor, "Ada Writer");
  EXPECT_EQ(view.ChapterCount, 2);

  auto book = s->StartBookReading(ctx, epub);
  ASSERT_TRUE(book.ok()) << book.error().Text();
  EXPECT_EQ(book->Format, "EPUB");
  EXPECT_EQ(book->Title, "The Marker Book");
  EXPECT_EQ(book->Author, "Ada Writer");
  EXPECT_EQ(book->Token.size(), 32u);
  ASSERT_TRUE(book->Chapters.has_value());
  EXPECT_EQ(book->Chapters->size(), 2u);
  auto chapter = s->ReadBookChapter(book->Token, 0);
  ASSERT_TRUE(chapter.ok()) << chapter.error().Text();
  EXPECT_THAT(chapter->Text, HasSubstr(kMarker));
  EXPECT_THAT(s->ReadBookChapter(book->Token, 7), base::ErrorIs(bookfile::ErrCorruptBook));
  // Cut to 32 bits, 2^40 would become 0, a chapter that exists; the error shows that the index is
  // compared at full width.
  EXPECT_THAT(s->ReadBookChapter(book->Token, std::int64_t{1} << 40), base::ErrorIs(bookfile::ErrCorruptBook));

  auto comic = s->StartBookReading(ctx, cbz);
  ASSERT_TRUE(comic.ok()) << comic.error().Text();
  EXPECT_EQ(comic->Format, "CBZ");
  auto page = s->ReadBookChapter(comic->Token, 0);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  // A comic's pages are read as chapters, with the picture inlined as a data URI, so the window
  // has nothing further to fetch.
  EXPECT_THAT(page->HTML, HasSubstr("<figure class=\"comic-page\"><img alt=\"Page 1\" src=\"data:image/png;base64,"));

  auto paper = s->StartBookReading(ctx, pdf);
  ASSERT_TRUE(paper.ok()) << paper.error().Text();
  EXPECT_EQ(paper->MIMEType, "application/pdf");
  EXPECT_EQ(paper->Format, "PDF");
  EXPECT_FALSE(paper->URL.empty());
  // The key must be present and null for a PDF; a missing key would make at() throw.
  nlohmann::ordered_json j = *paper;
  EXPECT_TRUE(j.at("chapters").is_null());
  EXPECT_EQ(j.at("url"), paper->URL);
  // fetch works on a PlaybackSession, and the book's token alone is enough for it: a PDF is served
  // over the same loopback as playback.
  PlaybackSession asPlayback;
  asPlayback.Token = paper->Token;
  const std::string response = fetch(asPlayback);
  EXPECT_EQ(responseBody(response), pdfText);
  // The PDF's token is live at this point, yet it names no session with chapters, so it is
  // answered like an unknown one.
  EXPECT_THAT(s->ReadBookChapter(paper->Token, 0), base::ErrorIs(catalogue::ErrNotFound));
  for (const auto& e : events()) {
    if (e.Name == "SessionCreated" && *e.Fields.at("assetId").text() == pdf) {
      // The PDF's session ends after two idle minutes, and after 21600 seconds, six hours, in any
      // case.
      EXPECT_EQ(*e.Fields.at("idleTimeoutSeconds").integer(), 120);
      EXPECT_EQ(*e.Fields.at("absoluteTimeoutSeconds").integer(), 6 * 3600);
    }
  }
  s->StopBookReading(paper->Token);
  // Stopping must end the loopback session too, so the address that has just served the body now
  // answers 404.
  EXPECT_NE(fetch(asPlayback).find(" 404 "), std::string::npos);

  s->StopBookReading(book->Token);
  s->StopBookReading(book->Token);  // the second stop has no effect
  s->StopBookReading(comic->Token);
  EXPECT_THAT(s->ReadBookChapter(book->Token, 0), base::ErrorIs(catalogue::ErrNotFound));
  EXPECT_EQ(playbackTestAccess::bookSessions(*s), 0u);
  // A lease still held after the stop would keep the item from being replaced, for instance by a
  // restore.
  EXPECT_TRUE(leaseFree(epub));

  EXPECT_THAT(filesContaining(tmp, kMarker), ::testing::IsEmpty());
  EXPECT_THAT(filesContaining(dir.file("data"), kMarker), ::testing::IsEmpty());
  // The library root is scanned as well, since that is where the plain books would lie if the
  // import had left them.
  EXPECT_THAT(filesContaining(dir.file("root"), kMarker), ::testing::IsEmpty());
  // A variable that was unset is removed again, because an empty TMPDIR is not the same as none.
  if (oldTmp) {
    ::setenv("TMPDIR", restoreTmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// All entries but the broken one and the video hold healthy EPUB bytes, so their refusals must
// come from the recorded facts and not from the content.
TEST_F(BooksTest, StartRefusalsLeaveNoSession) {
  const base::Bytes epubBytes = bookfile::testing::BuildZip(bookfile::testing::Epub2Files());
  // The format is recorded in lower case, while the session must report it as "EPUB".
  const std::string lower = plainBook("lower.epub", epubBytes, "epub");
  const std::string drm = plainBook("locked.epub", epubBytes, "EPUB", "drm_protected", "This book is DRM-protected.",
                                    localisation::Message{"This book is DRM-protected.", "media.note.drm", {{"a", "b"}}});
  const std::string plainNote = plainBook("bad.epub", epubBytes, "EPUB", "corrupt", "Damaged.");
  const std::string noNote = plainBook("odd.epub", epubBytes, "EPUB", "unsupported");
  const std::string mobi = plainBook("book.mobi", epubBytes, "MOBI");
  const std::string broken = plainBook("broken.epub", base::ToBytes("not a zip archive at all, nothing here"), "EPUB");
  const std::string video = plainFile("clip.mp4", base::ToBytes("video"));

  auto opened = s->StartBookReading(ctx, lower);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(opened->Format, "EPUB");
  EXPECT_EQ(opened->MIMEType, "application/epub+zip");
  // This session is stopped so that the count of zero further down speaks for the refused starts
  // alone.
  s->StopBookReading(opened->Token);

  // A DRM-protected book fails before its source is opened: its file is gone.
  std::filesystem::remove(rootFile("locked.epub"));
  auto refused = s->StartBookReading(ctx, drm);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "This book is DRM-protected.");
  auto described = localisation::Describe(refused.error());
  ASSERT_TRUE(described.has_value());
  // The note's key and parameters travel with the error beside its text, so the window can show it
  // in the user's language.
  EXPECT_EQ(described->Key, "media.note.drm");
  EXPECT_EQ(described->Parameters.at("a"), "b");

  auto damaged = s->StartBookReading(ctx, plainNote);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().Text(), "Damaged.");
  // This note was recorded without an identity, so the error has the text but an empty key.
  EXPECT_FALSE(localisation::Describe(damaged.error())->Key.size() > 0);
  // With no note to quote, the general error is returned; the same goes for an unsupported format
  // and for an item that is no book.
  EXPECT_THAT(s->StartBookReading(ctx, noNote), base::ErrorIs(ErrBookFormatUnsupported));
  EXPECT_THAT(s->StartBookReading(ctx, mobi), base::ErrorIs(ErrBookFormatUnsupported));
  EXPECT_THAT(s->StartBookReading(ctx, video), base::ErrorIs(ErrBookFormatUnsupported));
  EXPECT_THAT(s->StartBookReading(ctx, "0123456789abcdef0123456789abcdef"), base::ErrorIs(catalogue::ErrNotFound));
  auto bad = s->StartBookReading(ctx, broken);
  ASSERT_FALSE(bad.ok());
  // The damage shows only when the archive is opened. The error is wrapped with context, and
  // base::Is must still find the cause inside it.
  EXPECT_EQ(bad.error().Text(), "library: open book: bookfile: corrupt book");
  EXPECT_TRUE(base::Is(bad.error(), bookfile::ErrCorruptBook));
  EXPECT_EQ(playbackTestAccess::bookSessions(*s), 0u);

  // Hidden in the Family scope reads as missing.
  familyScope();
  EXPECT_THAT(s->StartBookReading(ctx, lower), base::ErrorIs(catalogue::ErrNotFound));
}

TEST_F(BooksTest, LockEndsEveryBookSessionAndRestoreGoesThrough) {
  const std::string epub = protectFile("b.epub", bookfile::testing::BuildZip(bookfile::testing::Epub2Files()));
  ASSERT_FALSE(epub.empty());
  auto first = s->StartBookReading(ctx, epub);
  auto second = s->StartBookReading(ctx, epub);  // each start is a session of its own
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->Token, second->Token);
  EXPECT_EQ(playbackTestAccess::bookSessions(*s), 2u);
  s->Lock();
  EXPECT_THAT(s->ReadBookChapter(first->Token, 0), base::ErrorIs(ErrProfileLocked));
  EXPECT_THAT(s->StartBookReading(ctx, epub), base::ErrorIs(ErrProfileLocked));
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  // The count stays at zero after unlocking and the old token is unknown, so the lock ended the
  // sessions and did not merely suspend them.
  EXPECT_EQ(playbackTestAccess::bookSessions(*s), 0u);
  EXPECT_THAT(s->ReadBookChapter(first->Token, 0), base::ErrorIs(catalogue::ErrNotFound));

  // A restore of an open book ends its session instead of waiting on it:
  // the restore's stand-in takes the item's exclusive lease.
  auto seams = std::make_shared<lifecycleTestSeams>();
  std::atomic<bool> gotLease{false};
  seams->restoreSecure = [&](const base::Context&, const RestoreProgressFunc&, const catalogue::Asset& a) {
    auto lease = ServiceTestAccess::mediaLeases(*s).acquireReplacement(a.ID);
    gotLease = lease != nullptr;
    if (lease) (void)lease->Close();
    return base::Result<std::string>(base::NewError("restore stand-in ends here"));
  };
  ServiceTestAccess::setLifecycleSeams(*s, seams);
  auto open = s->StartBookReading(ctx, epub);
  ASSERT_TRUE(open.ok()) << open.error().Text();
  // The restore gets its own thread so that its end can be awaited with a limit of 20 seconds.
  auto restored = std::async(std::launch::async, [&] { return s->RestoreAsset(ctx, epub); });
  ASSERT_EQ(restored.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(restored.get().error().Text(), "restore stand-in ends here");
  EXPECT_TRUE(gotLease);
  EXPECT_EQ(playbackTestAccess::bookSessions(*s), 0u);
  EXPECT_THAT(s->ReadBookChapter(open->Token, 0), base::ErrorIs(catalogue::ErrNotFound));
}

TEST_F(BooksTest, ReadingStateRulesInBothScopes) {
  const base::Bytes bytes = bookfile::testing::BuildZip(bookfile::testing::Epub2Files());
  const std::string id = plainBook("state.epub", bytes, "EPUB");
  // The item is shown first because the second pass reads it in the Family scope, where a hidden
  // item counts as missing.
  show(id);
  struct Case {
    std::string name;
    ReadingState in;
    bool ok;
    ReadingState stored;  // without the time
  };
  const std::string longest(2048, 'l');
  // Limits come in pairs: 8 passes and 8.01 fails, 2048 characters pass and 2049 fail. The last
  // case shows that trimming comes before the length check, as 2 + 2048 + 2 characters arrive and
  // 2048 are stored. It must stay last, because its location is expected again after the Family
  // pass.
  const Case cases[] = {
      {"mode in capitals", {" loc ", 3, "  SCROLL ", " Width", 1.5, 99}, true, {"loc", 3, "scroll", "width", 1.5, 0}},
      {"fit outside", {"", 0, "", "stretch", 0, 0}, false, {}},
      {"mode outside", {"", 0, "book", "", 0, 0}, false, {}},
      {"zoom 8", {"", 0, "page", "custom", 8, 0}, true, {"", 0, "page", "custom", 8, 0}},
      {"zoom 8.01", {"", 0, "", "", 8.01, 0}, false, {}},
      {"zoom below 0", {"", 0, "", "", -0.5, 0}, false, {}},
      {"zoom NaN", {"", 0, "", "", std::nan(""), 0}, false, {}},
      {"page -1", {"", -1, "", "", 0, 0}, false, {}},
      {"location 2049", {std::string(2049, 'l'), 0, "", "", 0, 0}, false, {}},
      {"location 2048 with spaces", {"  " + longest + "\t ", 0, "", "actual", 0, 0}, true, {longest, 0, "", "actual", 0, 0}},
  };
  for (const std::string& scope : {std::string("full"), std::string("family")}) {
    if (scope == "family") familyScope();
    auto fresh = s->GetReadingState(ctx, id);
    ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
    if (scope == "full") {
      // An item that was never saved reads as an empty state and not as an error.
      nlohmann::ordered_json empty = *fresh;
      EXPECT_EQ(empty.dump(), "{}");
    }
    for (const Case& c : cases) {
      auto before = s->GetReadingState(ctx, id);
      // Time moves before each save, so a refused save that still rewrote the record would show up
      // as a changed timestamp.
      clock.Advance(1s);
      auto saved = s->SaveReadingState(ctx, id, c.in);
      if (!c.ok) {
        EXPECT_THAT(saved, base::ErrorIs(catalogue::ErrInvalidRecord)) << scope << " " << c.name;
        EXPECT_EQ(*s->GetReadingState(ctx, id), *before) << scope << " " << c.name;
        continue;
      }
      ASSERT_TRUE(saved.ok()) << scope << " " << c.name << ": " << saved.error().Text();
      ReadingState want = c.stored;
      // The time sent by the caller is ignored: the first case sends 99 and gets the clock's time
      // back.
      want.LastViewedUnixMS = clock.NowUnixMilli();
      EXPECT_EQ(*saved, want) << scope << " " << c.name;
      EXPECT_EQ(*s->GetReadingState(ctx, id), want) << scope << " " << c.name;
    }
  }
  // The Family scope kept its own position: the Full one is untouched.
  ASSERT_TRUE(s->SaveReadingState(ctx, id, {"family place", 9, "", "", 0, 0}).ok());
  fullScope();
  EXPECT_EQ(s->GetReadingState(ctx, id)->Location, longest);
  EXPECT_THAT(s->GetReadingState(ctx, "0123456789abcdef0123456789abcdef"), base::ErrorIs(catalogue::ErrNotFound));

  auto parsed = ReadingStateFromJSON(nlohmann::json::parse(R"({"location":"x","page":2,"zoom":1,"other":true})"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, (ReadingState{"x", 2, "", "", 1, 0}));
  EXPECT_FALSE(ReadingStateFromJSON(nlohmann::json::parse(R"({"page":"2"})")).ok());
  // A fraction is refused and not cut to 1.
  EXPECT_FALSE(ReadingStateFromJSON(nlohmann::json::parse(R"({"page":1.5})")).ok());
  nlohmann::ordered_json full = ReadingState{"l", 1, "page", "width", 2, 5};
  // The text is compared whole, which also fixes the order of the keys and the zoom written as
  // 2.0.
  EXPECT_EQ(full.dump(), R"({"location":"l","page":1,"mode":"page","fit":"width","zoom":2.0,"lastViewedUnixMs":5})");
  s->Lock();
  EXPECT_THAT(s->GetReadingState(ctx, id), base::ErrorIs(ErrProfileLocked));
  EXPECT_THAT(s->SaveReadingState(ctx, id, {}), base::ErrorIs(ErrProfileLocked));
}

}  // namespace
}  // namespace zelvane::library
