#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bookfile/bookfile.h"
#include "bookfile/internal.h"
#include "bookfile/test_books.h"
#include "base/text.h"

namespace zelvane::bookfile {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Book {
  base::Bytes bytes;
  base::BytesReader reader;
  explicit Book(base::Bytes b) : bytes(std::move(b)), reader(bytes) {}
  base::Result<std::unique_ptr<Reader>> open(std::string_view format) {
    return Open(&reader, static_cast<std::int64_t>(bytes.size()), format);
  }
};

std::unique_ptr<Book> MakeBook(const std::vector<File>& files) { return std::make_unique<Book>(BuildZip(files)); }

std::vector<std::string> Titles(const Metadata& m) {
  std::vector<std::string> out;
  for (const auto& c : m.Chapters) out.push_back(c.Title);
  return out;
}

TEST(Paths, SafeArchivePath) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"OEBPS//text/./a.xhtml", "OEBPS/text/a.xhtml"},
      {" a\\b\\c.png ", "a/b/c.png"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"C:evil", std::nullopt},
      {"c:\\evil", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"\\\\server\\share", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::safeArchivePath(c.in), c.want) << c.in;
}

TEST(Paths, LocalReferenceAndImageTypes) {
  EXPECT_EQ(internal::localReference("OEBPS/text", "../img/a.png#x"), "OEBPS/img/a.png");
  EXPECT_EQ(internal::localReference("", "images/pic%20one.jpg"), "images/pic%20one.jpg");
  for (const char* v : {"", "#frag", "//host/a.png", "http://x/a.png", "data:image/png;base64,AA", "javascript:x"})
    EXPECT_EQ(internal::localReference("t", v), std::nullopt) << v;
  EXPECT_EQ(internal::imageMIME("a/B.JPEG", false), "image/jpeg");
  EXPECT_EQ(internal::imageMIME("a.svg", false), "image/svg+xml");
  EXPECT_EQ(internal::imageMIME("a.tif", false), "");
  EXPECT_EQ(internal::imageMIME("a.tif", true), "image/tiff");
  EXPECT_EQ(internal::imageMIME("a.mp4", true), "");
  EXPECT_EQ(internal::imageMIME("dir.png/file", true), "");
  EXPECT_EQ(internal::htmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(Epub, Epub2MetadataTitlesAndCover) {
  auto book = MakeBook(Epub2Files());
  auto r = book->open(" epub ");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  Metadata m = (*r)->Metadata();
  EXPECT_EQ(m.Format, "EPUB");
  EXPECT_EQ(m.Title, "The Marker Book");
  EXPECT_EQ(m.Author, "Ada Writer");
  EXPECT_EQ(m.CoverMIME, "image/jpeg");
  EXPECT_EQ(base::AsString(m.Cover), "\xFF\xD8\xFF cover zelvanemarker");
  // The SVG spine item and the missing idref are no chapters; linear="no" is.
  EXPECT_THAT(Titles(m), ElementsAre("Opening", "Chapter 2"));
  EXPECT_EQ(m.Chapters[1].Path, "OEBPS/text/two.xhtml");
  ASSERT_TRUE(m.Chapters[1].TitleIdentity.has_value());
  EXPECT_EQ(m.Chapters[1].TitleIdentity->Key, "target.book.chapter.default");
  EXPECT_EQ(m.Chapters[1].TitleIdentity->Parameters.at("chapter_number"), "2");
  EXPECT_FALSE(m.Chapters[0].TitleIdentity.has_value());
  EXPECT_EQ((*r)->String(), "EPUB (2 chapters)");

  nlohmann::ordered_json j = m.Chapters[1];
  EXPECT_EQ(j.dump(), R"({"index":1,"title":"Chapter 2","titleIdentity":{"text":"","key":"target.book.chapter.default","parameters":{"chapter_number":"2"}}})");
  nlohmann::ordered_json j0 = m.Chapters[0];
  EXPECT_EQ(j0.dump(), R"({"index":0,"title":"Opening"})");

  auto c = (*r)->ReadChapter(0);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Title, "First heading");  // no document title, so the first h1
  EXPECT_EQ(c->Text, "First heading zelvanemarker words here");
  EXPECT_THAT(c->HTML, HasSubstr("<img src=\"data:image/png;base64,iVBORyBwaWN0dXJl\" alt=\"p\">"));
  auto c2 = (*r)->ReadChapter(1);
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(c2->Title, "Second");
  EXPECT_EQ(c2->HTML, "<p>Two</p>");
  for (int bad : {-1, 2}) EXPECT_TRUE(base::Is((*r)->ReadChapter(bad).error(), ErrCorruptBook));
}

TEST(Epub, Epub3NavigationAndNCX) {
  auto book = MakeBook(Epub3Files());
  auto r = book->open("EPUB");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  Metadata m = (*r)->Metadata();
  // NCX titles replace the navigation document's; b keeps its last section.
  EXPECT_THAT(Titles(m), ElementsAre("NCX A", "Section two", "NCX inner"));
  EXPECT_EQ(m.CoverMIME, "image/png");
  EXPECT_EQ((*r)->ReadChapter(2)->Text, "c");
}

// The Part's archive edge cases, one row each.
TEST(Epub, OpenEdgeCases) {
  auto epubWith = [](const std::string& name, const std::string& data) {
    auto files = Epub2Files();
    bool replaced = false;
    for (auto& f : files)
      if (f.name == name) f.data = data, replaced = true;
    if (!replaced) files.push_back({name, data});
    return files;
  };
  auto renamed = Epub2Files();
  for (auto& f : renamed)
    if (f.name == "META-INF/container.xml") f.name = "META-INF/Container.xml";
  auto unsafeSpine = EpubWithChapter("<p>x</p>");
  unsafeSpine[2].data = R"(<package><manifest><item id="a" href="../../a.xhtml" media-type="text/html"/>
<item id="b" href="/b.xhtml" media-type="text/html"/><item id="c" href="C:c.xhtml" media-type="text/html"/></manifest>
<spine><itemref idref="a"/><itemref idref="b"/><itemref idref="c"/></spine></package>)";
  unsafeSpine.push_back({"../a.xhtml", "<p>x</p>"});
  unsafeSpine.push_back({"/b.xhtml", "<p>x</p>"});
  unsafeSpine.push_back({"C:c.xhtml", "<p>x</p>"});
  auto noSpine = EpubWithChapter("<p>x</p>");
  noSpine[2].data = "<package><manifest><item id=\"c\" href=\"ch.xhtml\" media-type=\"text/html\"/></manifest><spine/></package>";

  struct Case {
    std::string name;
    std::vector<File> files;
    std::string format;
    base::Error want;  // null: opens
  } cases[] = {
      {"mimetype with a line break", epubWith("mimetype", "application/epub+zip\n"), "EPUB", ErrCorruptBook},
      {"mimetype missing", EpubWithChapter("x", {}), "CBZ", ErrCorruptBook},
      {"container under another case", renamed, "EPUB", ErrCorruptBook},
      {"rights.xml", epubWith("META-INF/rights.xml", "<Rights/>"), "EPUB", ErrUnsupportedDRM},
      {"adept key", epubWith("META-INF/encryption.xml", "<x><adept:resource/></x>"), "EPUB", ErrUnsupportedDRM},
      {"oversized marker", epubWith("META-INF/encryption.xml", std::string((1 << 20) + 1, ' ')), "EPUB",
       ErrUnsupportedDRM},
      {"font obfuscation only",
       epubWith("META-INF/encryption.xml", "<encryption><EncryptedData><EncryptionMethod "
                                           "Algorithm=\"http://www.idpf.org/2008/embedding\"/></EncryptedData></encryption>"),
       "EPUB", {}},
      {"malformed package", epubWith("OEBPS/content.opf", "<package><manifest>"), "EPUB", ErrCorruptBook},
      {"empty spine", noSpine, "EPUB", ErrCorruptBook},
      {"every spine item unsafe", unsafeSpine, "EPUB", ErrCorruptBook},
      {"lower case with a space", Epub2Files(), "epub ", {}},
      {"PDF on an archive", Epub2Files(), "PDF", ErrUnsupportedFormat},
  };
  for (const auto& c : cases) {
    auto book = MakeBook(c.files);
    auto r = book->open(c.format);
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().Text();
    }
  }
  base::Bytes junk = base::ToBytes("%PDF-1.7 not an archive at all, long enough to have no end record");
  base::BytesReader junkReader(junk);
  EXPECT_TRUE(base::Is(Open(&junkReader, static_cast<std::int64_t>(junk.size()), "PDF").error(), ErrCorruptBook));
  EXPECT_TRUE(base::Is(Open(nullptr, 10, "EPUB").error(), ErrCorruptBook));
  EXPECT_TRUE(base::Is(Open(&junkReader, 0, "EPUB").error(), ErrCorruptBook));
  EXPECT_EQ(localisation::Describe(ErrCorruptBook)->Key, "errors.player.bookfile_corrupt_book");
}

TEST(Cbz, PagesOrderCoverAndMarkup) {
  std::string big((13u << 20), 'x');
  auto book = MakeBook({{"10.jpg", "\xFF\xD8 ten"},
                        {"2.jpg", "\xFF\xD8 two"},
                        {"Cover.PNG", "\x89PNG cover"},
                        {"scan.tif", "II*"},
                        {"huge.jpg", big},
                        {"notes.txt", "text"},
                        {"art/", ""}});
  auto r = book->open("cbz");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  Metadata m = (*r)->Metadata();
  EXPECT_EQ(m.Format, "CBZ");
  EXPECT_THAT(Titles(m), ElementsAre("Page 1", "Page 2", "Page 3"));
  EXPECT_EQ(m.Chapters[0].Path, "10.jpg");
  EXPECT_EQ(m.Chapters[2].Path, "Cover.PNG");
  EXPECT_EQ(m.Chapters[2].TitleIdentity->Key, "book.chapter.generated_page_title");
  EXPECT_EQ(m.Chapters[2].TitleIdentity->Parameters.at("page_number"), "3");
  EXPECT_EQ(m.CoverMIME, "image/jpeg");
  EXPECT_EQ(base::AsString(m.Cover), "\xFF\xD8 ten");
  EXPECT_TRUE(m.Title.empty());
  auto c = (*r)->ReadChapter(1);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->HTML, "<figure class=\"comic-page\"><img alt=\"Page 2\" src=\"data:image/jpeg;base64,/9ggdHdv\"></figure>");
  EXPECT_EQ(c->Title, "Page 2");
  EXPECT_EQ(c->Text, "");

  auto svg = MakeBook({{"p.svg", "<svg/>"}});
  auto rs = svg->open("CBZ");
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs.value()->Metadata().CoverMIME, "image/svg+xml");
  EXPECT_THAT(rs.value()->ReadChapter(0)->HTML, HasSubstr("data:image/svg+xml;base64,"));

  auto none = MakeBook({{"a.txt", "x"}, {"b.tif", "x"}});
  EXPECT_TRUE(base::Is(none->open("CBZ").error(), ErrCorruptBook));
}

TEST(Sanitise, ChapterRules) {
  std::string chapter = ChapterDoc("", R"X(<h1 onclick="x()" style="color:red">Title here</h1>
<script>alert(1)</script><form action="/x"><input name="q"/></form>
<p>See <a href="other.xhtml#s">the other chapter</a> or <a href=" #note" title="n">the note</a>.</p>
<img src="images/pic%20one.jpg" alt="missing"/><img src="images/pic one.jpg"/><img src="art.svg"/>
<img src="http://example.com/x.png"/><a href="javascript:alert(1)">js</a>)X");
  auto book = MakeBook(EpubWithChapter(chapter, {{"OEBPS/images/pic one.jpg", "JPEG"}, {"OEBPS/art.svg", "<svg/>"}}));
  auto r = book->open("EPUB");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto c = (*r)->ReadChapter(0);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->HTML,
            "<h1>Title here</h1>\n\n<p>See <a>the other chapter</a> or <a href=\" #note\" title=\"n\">the note</a>.</p>\n"
            "<img alt=\"missing\"><img src=\"data:image/jpeg;base64,SlBFRw==\"><img>\n<img><a>js</a>");
  EXPECT_EQ(c->Title, "Title here");
  EXPECT_EQ(c->Text, "Title here See the other chapter or the note . js");
}

TEST(Sanitise, SerialiserEscapes) {
  std::string chapter = "<p title='a \"q\" &amp; \xC2\xA0'>1 &lt; 2 &amp;&amp; 3 &gt; 2\xC2\xA0<br>x<!-- note --></p>";
  auto book = MakeBook(EpubWithChapter(chapter));
  auto c = (*book->open("EPUB"))->ReadChapter(0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->HTML, "<p title=\"a &quot;q&quot; &amp; &nbsp;\">1 &lt; 2 &amp;&amp; 3 &gt; 2&nbsp;<br>x<!-- note --></p>");
  EXPECT_EQ(c->Title, "Chapter 1");
}

TEST(Sanitise, InvalidUTF8BecomesReplacement) {
  auto book = MakeBook(EpubWithChapter("<p>bad \xFF\xFE byte</p>"));
  auto c = (*book->open("EPUB"))->ReadChapter(0);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(base::ValidUTF8(c->HTML));
  EXPECT_TRUE(base::ValidUTF8(c->Text));
  nlohmann::ordered_json j = *c;
  EXPECT_THAT(j.dump(), HasSubstr("\"index\":0"));
}

TEST(Sanitise, ManyParseErrorsStillRenderTheWholeChapter) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "<p></x></y>";
  body += "<p>the end</p>";
  auto book = MakeBook(EpubWithChapter(body));
  auto c = (*book->open("EPUB"))->ReadChapter(0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Text, "the end");
}

}  // namespace
}  // namespace zelvane::bookfile
