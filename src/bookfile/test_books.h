// Small books for the tests, built in memory.
#pragma once

#include <string>
#include <vector>

#include "bookfile/test_zip.h"

namespace zelvane::bookfile::testing {

// fullPath must match the name under which the caller stores its package document, and it goes
// into the attribute unescaped.
inline std::string Container(const std::string& fullPath = "OEBPS/content.opf") {
  return "<?xml version=\"1.0\"?><container version=\"1.0\" "
         "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile full-path=\"" +
         fullPath + "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
}

// heading and body are pasted in as they are, so body may carry any markup. An empty heading
// leaves the title empty, which makes sanitiseChapter look for an h1.
inline std::string ChapterDoc(const std::string& heading, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
         heading + "</title></head><body>" + body + "</body></html>";
}

// An EPUB 2 book: two chapters, an SVG spine item, an NCX naming the first
// chapter only, and a cover named by meta.
inline std::vector<File> Epub2Files() {
  // The first dc:title is blank and the second padded, the cover meta has stray spaces and a
  // capital letter, and one itemref names an id that the manifest lacks. The hrefs are relative to
  // the package's own folder: text/one.xhtml is stored as OEBPS/text/one.xhtml.
  std::string opf = R"(<?xml version="1.0"?>
<package xmlns="http://www.idpf.org/2007/opf" version="2.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
<dc:title>  </dc:title><dc:title> The Marker Book </dc:title><dc:creator>Ada Writer</dc:creator>
<meta name=" Cover " content=" cov "/></metadata>
<manifest><item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>
<item id="c1" href="text/one.xhtml" media-type="application/xhtml+xml"/>
<item id="pic" href="art/pic.svg" media-type="image/svg+xml"/>
<item id="c2" href="text/two.xhtml" media-type="application/xhtml+xml"/>
<item id="cov" href="art/cover.jpg" media-type="image/jpeg"/>
<item id="img" href="art/pic.png" media-type="image/png"/></manifest>
<spine toc="ncx"><itemref idref="c1"/><itemref idref="pic"/><itemref idref="missing"/><itemref idref="c2" linear="no"/></spine></package>)";
  // The target carries the fragment #top, which has to be cut off before it equals the chapter's
  // path.
  std::string ncx = R"(<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap>
<navPoint id="p1"><navLabel><text> Opening </text></navLabel><content src="text/one.xhtml#top"/></navPoint>
</navMap></ncx>)";
  // The mimetype entry stays first, as EPUB asks. The first chapter has an empty title but an h1,
  // so sanitiseChapter names it 'First heading'. In the cover bytes the space after the last \xFF
  // matters: a 'c' directly behind it would be read as another hex digit.
  return {{"mimetype", "application/epub+zip"},
          {"META-INF/container.xml", Container()},
          {"OEBPS/content.opf", opf},
          {"OEBPS/toc.ncx", ncx},
          {"OEBPS/text/one.xhtml", ChapterDoc("", "<h1>First heading</h1><p>zelvanemarker words here</p>"
                                                   "<img src=\"../art/pic.png\" alt=\"p\"/>")},
          {"OEBPS/text/two.xhtml", ChapterDoc("Second", "<p>Two</p>")},
          {"OEBPS/art/pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
          {"OEBPS/art/cover.jpg", "\xFF\xD8\xFF cover zelvanemarker"},
          {"OEBPS/art/pic.png", "\x89PNG picture"}};
}

// An EPUB 3 book with a navigation document and an NCX: the NCX's titles win.
inline std::vector<File> Epub3Files() {
  // The cover is marked by the second of two words in properties, so comparing the whole value
  // would miss it.
  std::string opf = R"(<?xml version="1.0"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
<dc:title>Three</dc:title></metadata>
<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>
<item id="a" href="a.xhtml" media-type="application/xhtml+xml"/>
<item id="b" href="b.xhtml" media-type="text/html"/>
<item id="c" href="c.xhtml" media-type="application/xhtml+xml"/>
<item id="cv" href="cover.png" media-type="image/png" properties="other cover-image"/></manifest>
<spine toc="ncx"><itemref idref="a"/><itemref idref="b"/><itemref idref="c"/></spine></package>)";
  // Three links lead to b.xhtml once their fragments are cut, so collectHTMLLinks keeps the last
  // title, 'Section two', without its spaces.
  std::string nav = R"(<html><body><nav><ol><li><a href="a.xhtml">Nav A</a></li>
<li><a href="b.xhtml">Nav B</a><ol><li><a href="b.xhtml#s1">Section one</a></li><li><a href="b.xhtml#s2"> Section two </a></li></ol></li></ol></nav></body></html>)";
  // The second navPoint is nested in the first, so reading only the top level would miss c.xhtml.
  // b.xhtml is not named here, which leaves its title to the navigation document.
  std::string ncx = R"(<?xml version="1.0"?><ncx><navMap><navPoint><navLabel><text>NCX A</text></navLabel>
<content src="a.xhtml"/><navPoint><navLabel><text>NCX inner</text></navLabel><content src="c.xhtml"/></navPoint></navPoint></navMap></ncx>)";
  // These chapters have neither a title nor a heading, so sanitiseChapter leaves their titles
  // empty.
  return {{"mimetype", "application/epub+zip"},
          {"META-INF/container.xml", Container("book/pkg.opf")},
          {"book/pkg.opf", opf},
          {"book/nav.xhtml", nav},
          {"book/toc.ncx", ncx},
          {"book/a.xhtml", ChapterDoc("", "<p>a</p>")},
          {"book/b.xhtml", ChapterDoc("", "<p>b</p>")},
          {"book/c.xhtml", ChapterDoc("", "<p>c</p>")},
          {"book/cover.png", "\x89PNG cover"}};
}

// A one-chapter EPUB whose chapter is the given markup, with extra files.
inline std::vector<File> EpubWithChapter(const std::string& chapter, std::vector<File> extra = {}) {
  std::string opf = R"(<?xml version="1.0"?><package><metadata/><manifest>
<item id="c" href="ch.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c"/></spine></package>)";
  // The chapter is stored verbatim, without the wrapper of ChapterDoc, so malformed markup stays
  // malformed.
  std::vector<File> files = {{"mimetype", "application/epub+zip"},
                             {"META-INF/container.xml", Container("OEBPS/content.opf")},
                             {"OEBPS/content.opf", opf},
                             {"OEBPS/ch.xhtml", chapter}};
  // Repeated names are not checked here; BuildZip adds with ZIP_FL_OVERWRITE, so there a later
  // file replaces an earlier one of the same name.
  for (auto& f : extra) files.push_back(std::move(f));
  return files;
}

}  // namespace zelvane::bookfile::testing
