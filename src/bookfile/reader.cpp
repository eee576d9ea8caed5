/*
 * Opens an EPUB or CBZ archive and serves its chapters as HTML. Open checks the record at the end
 * of the archive, maps the cleaned path of each usable entry to its index and declared size in
 * files, then lets openEPUB or openCBZ fill meta. ReadChapter builds on both: it takes a position
 * in meta.Chapters, finds the entry again by its path, and either sanitises the document or wraps
 * the page image in a data URL. Entry contents are read through readEntry, which applies the limit
 * its caller gives. The XML helpers walk the tree without recursion and compare names without
 * their namespace prefix.
 */
#include <pugixml.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "bookfile/bookfile.h"
#include "bookfile/internal.h"
#include "mediafile/zip_reader.h"

namespace zelvane::bookfile {

using internal::containsWord;
using internal::folderOf;
using internal::imageMIME;
using internal::joinPath;
using internal::safeArchivePath;

namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;

// Reads the end-of-central-directory record (and its ZIP64 form) before
// libzip does, so that a forged entry count or directory size is refused
// before anything is allocated for it.
bool directoryWithinBounds(const base::ReaderAt& source, std::int64_t size) {
  constexpr std::int64_t kRecord = 22;
  if (size < kRecord) return false;
  // The record is 22 bytes and may be followed by a comment of up to 65535 bytes; the extra 20
  // bytes leave room for the ZIP64 locator that sits directly before it.
  std::int64_t tail = std::min<std::int64_t>(size, kRecord + 65535 + 20);
  base::Bytes buf(static_cast<std::size_t>(tail));
  if (base::ReadFullAt(source, buf, size - tail).err) return false;
  std::int64_t at = -1;
  // The search runs backwards, so the match nearest the end of the file wins. Starting 22 bytes
  // before the end keeps the fixed fields read below inside the buffer.
  for (std::int64_t i = tail - kRecord; i >= 0; --i) {
    if (base::GetLE32(&buf[static_cast<std::size_t>(i)]) == kEndOfDirectory) {
      at = i;
      break;
    }
  }
  if (at < 0) return false;
  const std::uint8_t* e = &buf[static_cast<std::size_t>(at)];
  std::uint64_t entries = base::GetLE16(e + 10);
  std::uint64_t directory = base::GetLE32(e + 12);
  // The locator holds the file offset of the ZIP64 record at its byte 8. Without a locator only
  // the classic fields count.
  if (at >= 20 && base::GetLE32(e - 20) == kZip64Locator) {
    std::uint64_t off = base::GetLE64(e - 20 + 8);
    std::uint8_t rec[56];
    if (off > static_cast<std::uint64_t>(size) - sizeof rec ||
        base::ReadFullAt(source, rec, static_cast<std::int64_t>(off)).err ||
        base::GetLE32(rec) != kZip64EndOfDirectory)
      return false;
    // The larger value of the two records is the one tested, so a small number in one cannot hide
    // a large number in the other.
    entries = std::max(entries, base::GetLE64(rec + 32));
    directory = std::max(directory, base::GetLE64(rec + 40));
  }
  return entries >= 1 && entries <= kMaxEntries && directory <= kMaxCentralDirectory;
}

// Both "opf:item" and "item" give "item", so a document matches whatever prefix it binds to a
// namespace.
std::string_view localName(const char* name) {
  std::string_view n(name);
  std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool named(const pugi::xml_node& n, std::string_view name) {
  return n.type() == pugi::node_element && localName(n.name()) == name;
}

std::string_view xmlAttr(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
    if (localName(a.name()) == name) return a.value();
  return {};
}

// Depth-first, document order, without recursion.
pugi::xml_node nextXML(pugi::xml_node n, const pugi::xml_node& root) {
  if (n.first_child()) return n.first_child();
  // Climbs until a node has a next sibling. Stopping at root keeps the walk inside the subtree,
  // because the siblings of root itself are not visited.
  while (n && n != root) {
    if (n.next_sibling()) return n.next_sibling();
    n = n.parent();
  }
  return pugi::xml_node();
}

pugi::xml_node findXML(const pugi::xml_node& root, std::string_view name) {
  for (pugi::xml_node n = root; n; n = nextXML(n, root))
    if (named(n, name)) return n;
  return pugi::xml_node();
}

// Joins the trimmed text and CDATA pieces below root with single spaces and drops blank ones, so
// "One<b> two</b>" gives "One two". Invalid UTF-8 is replaced, so the result is always valid.
std::string xmlText(const pugi::xml_node& root) {
  std::string out;
  for (pugi::xml_node n = root; n; n = nextXML(n, root)) {
    if (n.type() != pugi::node_pcdata && n.type() != pugi::node_cdata) continue;
    std::string_view t = base::TrimSpace(n.value());
    if (t.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return base::ValidUTF8(out) ? out : base::ReplaceInvalidUTF8(out);
}

// A parsed XML document over bytes it owns; the bytes are parsed in place
// and wiped when the document goes.
class XMLDocument {
public:
  explicit XMLDocument(base::Bytes bytes) : bytes_(std::move(bytes)) {
    ok_ = !bytes_.empty() && static_cast<bool>(doc_.load_buffer_inplace(bytes_.data(), bytes_.size()));
  }
  ~XMLDocument() {
    // The parsed nodes point into bytes_, so the document has to go before the bytes are wiped.
    // Nodes and attribute views taken from it end with it too.
    doc_.reset();
    base::Wipe(bytes_);
  }
  XMLDocument(const XMLDocument&) = delete;
  XMLDocument& operator=(const XMLDocument&) = delete;
  bool ok() const { return ok_; }
  pugi::xml_node root() const { return doc_.document_element(); }
  pugi::xml_node document() const { return doc_; }

private:
  base::Bytes bytes_;
  pugi::xml_document doc_;
  bool ok_ = false;
};

struct ManifestItem {
  std::string path, mediaType, properties;
};
using Manifest = std::map<std::string, ManifestItem>;

// Adds the title of each navPoint, nested ones included, under the path its content element names.
// Only direct children are searched for content and label, so a parent does not pick up those of a
// nested navPoint. Fragments are cut off, so "c1.xhtml#a" and "c1.xhtml#b" share one key and the
// later title wins. An empty title leaves an earlier one in place.
void collectNCXLinks(const pugi::xml_node& doc, std::string_view folder, std::map<std::string, std::string>& out) {
  pugi::xml_node navMap = findXML(doc, "navMap");
  if (!navMap) return;
  for (pugi::xml_node n = navMap; n; n = nextXML(n, navMap)) {
    if (!named(n, "navPoint")) continue;
    pugi::xml_node content;
    pugi::xml_node label;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (!content && named(c, "content")) content = c;
      if (!label && named(c, "navLabel")) label = c;
    }
    if (!content) continue;
    std::string_view src = xmlAttr(content, "src");
    src = src.substr(0, src.find('#'));
    auto path = safeArchivePath(joinPath(folder, src));
    if (!path) continue;
    std::string title = label ? xmlText(label) : "";
    if (!title.empty()) out[*path] = title;
  }
}

}  // namespace

Reader::Reader() = default;
Reader::~Reader() = default;

const Reader::Entry* Reader::find(const std::string& path) const {
  auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

// Replaces out with the contents of the entry, or leaves it wiped and empty on failure. A null
// entry is an ordinary failure, so callers can pass the result of find straight in. Too large,
// encrypted and unreadable entries all give ErrCorruptBook.
base::Status Reader::readEntry(const Entry* entry, std::size_t limit, base::Bytes& out) const {
  base::Wipe(out);
  out.clear();
  if (entry == nullptr || entry->declared > limit || archive->Encrypted(entry->index)) return ErrCorruptBook;
  // The declared size may be too low, so the real length is tested as well. Asking for one byte
  // more than the limit tells an entry of exactly limit bytes, which is accepted, from a longer
  // one.
  auto outcome = archive->ReadEntry(entry->index, limit + 1, out);
  if (outcome != mediafile::internal::ZipReader::ReadOutcome::Ok || out.size() > limit) {
    base::Wipe(out);
    out.clear();
    return ErrCorruptBook;
  }
  return {};
}

// The presence of a marker file is not enough: its text must contain one of the words below, which
// have to be lower case because the text is lowered first.
bool Reader::hasDRM() const {
  for (const char* name : {"META-INF/rights.xml", "META-INF/encryption.xml"}) {
    const Entry* e = find(name);
    if (e == nullptr) continue;
    base::Bytes bytes;
    // A marker that cannot be read, or is larger than kMarkerLimit, counts as DRM, so the book is
    // refused rather than opened on a guess.
    if (!readEntry(e, kMarkerLimit, bytes).ok()) return true;
    std::string text = base::LowerASCII(base::AsString(bytes));
    base::Wipe(bytes);
    bool drm = false;
    for (const char* word : {"rights", "encryptedkey", "adept", "fairplay"})
      if (text.find(word) != std::string::npos) drm = true;
    base::Wipe(text);
    if (drm) return true;
  }
  return false;
}

// manifestPtr must point to a Manifest, since the cast is unchecked. Navigation documents are read
// first, in order of manifest id, and the NCX last, so an NCX title replaces a navigation title
// for the same path. Documents that cannot be read are skipped: a missing table of contents only
// leads to default titles.
std::map<std::string, std::string> Reader::epubTOC(const void* manifestPtr, const std::string& tocId) const {
  const auto& manifest = *static_cast<const Manifest*>(manifestPtr);
  std::map<std::string, std::string> titles;
  for (const auto& [id, item] : manifest) {
    if (!containsWord(item.properties, "nav")) continue;
    base::Bytes bytes;
    if (!readEntry(find(item.path), kDocumentLimit, bytes).ok()) continue;
    internal::collectHTMLLinks(bytes, folderOf(item.path), titles);
    base::Wipe(bytes);
  }
  if (auto it = manifest.find(tocId); !tocId.empty() && it != manifest.end()) {
    base::Bytes bytes;
    if (readEntry(find(it->second.path), kDocumentLimit, bytes).ok()) {
      // The document takes over the bytes and wipes them, so no separate wipe is needed here.
      XMLDocument ncx(std::move(bytes));
      if (ncx.ok()) collectNCXLinks(ncx.document(), folderOf(it->second.path), titles);
    }
  }
  return titles;
}

base::Status Reader::openEPUB() {
  {
    base::Bytes mimetype;
    // The comparison is exact, so even a trailing newline makes the book corrupt.
    if (!readEntry(find("mimetype"), kMimetypeLimit, mimetype).ok() ||
        base::AsString(mimetype) != "application/epub+zip")
      return ErrCorruptBook;
  }
  // This comes before the package is read, so a protected book reports ErrUnsupportedDRM and not a
  // parse failure from content that cannot be read.
  if (hasDRM()) return ErrUnsupportedDRM;

  base::Bytes bytes;
  if (!readEntry(find("META-INF/container.xml"), kDocumentLimit, bytes).ok()) return ErrCorruptBook;
  std::string packagePath;
  {
    XMLDocument container(std::move(bytes));
    if (!container.ok()) return ErrCorruptBook;
    pugi::xml_node rootfiles = findXML(container.document(), "rootfiles");
    pugi::xml_node rootfile = rootfiles ? findXML(rootfiles, "rootfile") : pugi::xml_node();
    if (!rootfile) return ErrCorruptBook;
    auto path = safeArchivePath(xmlAttr(rootfile, "full-path"));
    if (!path) return ErrCorruptBook;
    // The path is copied out because the container document, and the attribute views into it, end
    // with this block.
    packagePath = *path;
  }
  bytes.clear();
  if (!readEntry(find(packagePath), kDocumentLimit, bytes).ok()) return ErrCorruptBook;
  XMLDocument package(std::move(bytes));
  if (!package.ok()) return ErrCorruptBook;
  pugi::xml_node doc = package.document();
  pugi::xml_node manifestNode = findXML(doc, "manifest");
  pugi::xml_node spineNode = findXML(doc, "spine");
  if (!manifestNode || !spineNode || !findXML(manifestNode, "item") || !findXML(spineNode, "itemref"))
    return ErrCorruptBook;

  // This sets the member base. Names such as base::Bytes still reach the namespace, because lookup
  // before "::" ignores variables. Manifest hrefs are resolved against this folder, so it must be
  // set before the manifest loop.
  base = folderOf(packagePath);
  meta.Format = "EPUB";

  std::string coverId;
  if (pugi::xml_node metadata = findXML(doc, "metadata")) {
    for (pugi::xml_node n = metadata; n; n = nextXML(n, metadata)) {
      if (meta.Title.empty() && named(n, "title")) meta.Title = xmlText(n);
      if (meta.Author.empty() && named(n, "creator")) meta.Author = xmlText(n);
      // The last "cover" meta wins, and it takes precedence over the "cover-image" property, which
      // the manifest loop consults only while coverId is empty. The metadata therefore has to be
      // read before the manifest.
      if (named(n, "meta") && base::EqualFold(base::TrimSpace(xmlAttr(n, "name")), "cover"))
        coverId = std::string(base::TrimSpace(xmlAttr(n, "content")));
    }
  }

  Manifest manifest;
  for (pugi::xml_node n = manifestNode; n; n = nextXML(n, manifestNode)) {
    if (!named(n, "item")) continue;
    auto path = safeArchivePath(joinPath(base, xmlAttr(n, "href")));
    if (!path) continue;
    ManifestItem item{*path, std::string(xmlAttr(n, "media-type")), std::string(xmlAttr(n, "properties"))};
    std::string id(xmlAttr(n, "id"));
    if (coverId.empty() && containsWord(item.properties, "cover-image")) coverId = id;
    // When an id occurs twice, the later item replaces the earlier one.
    manifest[id] = std::move(item);
  }

  auto titles = epubTOC(&manifest, std::string(xmlAttr(spineNode, "toc")));

  for (pugi::xml_node n = spineNode; n; n = nextXML(n, spineNode)) {
    if (!named(n, "itemref")) continue;
    auto it = manifest.find(std::string(xmlAttr(n, "idref")));
    if (it == manifest.end() || find(it->second.path) == nullptr || !internal::isHTMLMedia(it->second.mediaType))
      continue;
    Chapter c;
    // Counts the chapters kept so far, not the spine position: if the first itemref is skipped,
    // the second gets Index 0 and the default title "Chapter 1". ReadChapter needs Index to match
    // the position in meta.Chapters.
    c.Index = static_cast<int>(meta.Chapters.size());
    c.Path = it->second.path;
    c.MIME = it->second.mediaType;
    if (auto t = titles.find(c.Path); t != titles.end()) c.Title = std::string(base::TrimSpace(t->second));
    if (c.Title.empty()) {
      std::string number = std::to_string(c.Index + 1);
      c.Title = "Chapter " + number;
      // Set only for a generated title, so a title that came from the book carries no identity.
      c.TitleIdentity = localisation::Message{"", "target.book.chapter.default", {{"chapter_number", number}}};
    }
    meta.Chapters.push_back(std::move(c));
  }
  if (meta.Chapters.empty()) return ErrCorruptBook;

  // The cover is optional: an unknown id, an oversized or unreadable entry, or an SVG leaves
  // meta.Cover unset and the book still opens.
  if (auto it = manifest.find(coverId); !coverId.empty() && it != manifest.end()) {
    const Entry* e = find(it->second.path);
    base::Bytes cover;
    if (e != nullptr && e->declared <= kCoverLimit && readEntry(e, kCoverLimit, cover).ok()) {
      std::string mime = imageMIME(it->second.path, true);
      if (!mime.empty() && mime != "image/svg+xml") {
        meta.Cover = std::move(cover);
        meta.CoverMIME = mime;
      }
    }
    base::Wipe(cover);
  }
  return {};
}

// Lists each image with a recognised extension and an acceptable declared size as one chapter.
// Other entries are skipped without an error, and the book is corrupt only when no page remains.
base::Status Reader::openCBZ() {
  std::vector<std::pair<std::string, std::string>> pages;  // lower-cased path, path
  for (const auto& [path, entry] : files) {
    if (entry.declared > kPageLimit || imageMIME(path, false).empty()) continue;
    pages.emplace_back(base::SimpleLower(path), path);
  }
  // Sorting on the lowered path puts "a.png" before "B.png", where plain byte order would do the
  // opposite. The stable sort keeps paths that differ only in case in the order files gave them.
  std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (pages.empty()) return ErrCorruptBook;
  meta.Format = "CBZ";
  for (std::size_t j = 0; j < pages.size(); ++j) {
    Chapter c;
    c.Index = static_cast<int>(j);
    c.Path = pages[j].second;
    c.MIME = imageMIME(c.Path, false);
    std::string number = std::to_string(j + 1);
    c.Title = "Page " + number;
    c.TitleIdentity = localisation::Message{"", "book.chapter.generated_page_title", {{"page_number", number}}};
    meta.Chapters.push_back(std::move(c));
  }
  base::Bytes cover;
  // The first page doubles as the cover. If it exceeds kCoverLimit the book has no cover, but the
  // page itself can still be read under kPageLimit.
  if (readEntry(find(meta.Chapters[0].Path), kCoverLimit, cover).ok()) {
    meta.CoverMIME = imageMIME(meta.Chapters[0].Path, true);
    meta.Cover = std::move(cover);
  }
  base::Wipe(cover);
  return {};
}

base::Result<std::unique_ptr<Reader>> Open(const base::ReaderAt* source, std::int64_t size, std::string_view format) {
  if (source == nullptr || size <= 0) return ErrCorruptBook;
  // This must run before ZipReader::Open, which would otherwise be the first to act on the counts
  // in the archive.
  if (!directoryWithinBounds(*source, size)) return ErrCorruptBook;
  std::unique_ptr<Reader> r(new Reader());
  r->archive = mediafile::internal::ZipReader::Open(*source, size);
  if (r->archive == nullptr) return ErrCorruptBook;
  std::uint64_t count = r->archive->EntryCount();
  if (count == 0 || count > kMaxEntries) return ErrCorruptBook;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name = r->archive->Name(i);
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    auto path = safeArchivePath(name);
    if (!path) continue;
    // The key is the cleaned path, so "a/./b" and "a/b" are the same entry and the later one wins.
    // An unknown size is stored as the largest value, which makes the comparisons with a limit
    // refuse the entry.
    r->files[*path] = Reader::Entry{i, r->archive->DeclaredSize(i).value_or(~std::uint64_t{0})};
  }
  std::string f = base::SimpleUpper(base::TrimSpace(format));
  base::Status st;
  if (f == "CBZ") {
    st = r->openCBZ();
  } else if (f == "EPUB") {
    st = r->openEPUB();
  } else {
    // The format is looked at only after the archive was indexed, so a broken archive reports
    // ErrCorruptBook even when the format is unknown too.
    return ErrUnsupportedFormat;
  }
  if (!st.ok()) return st.error();
  return r;
}

Metadata Reader::Metadata() const { return meta; }

std::string Reader::String() const { return base::Sprintf("%s (%d chapters)", meta.Format, meta.Chapters.size()); }

base::Result<Content> Reader::ReadChapter(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= meta.Chapters.size()) return ErrCorruptBook;
  const Chapter& chapter = meta.Chapters[static_cast<std::size_t>(index)];
  const Entry* entry = find(chapter.Path);
  if (entry == nullptr) return ErrCorruptBook;
  Content c;
  c.Index = chapter.Index;
  base::Bytes bytes;
  if (meta.Format != "CBZ") {
    if (auto st = readEntry(entry, kChapterLimit, bytes); !st.ok()) return st.error();
    // Lets the sanitiser fetch images by archive path. It returns false for a missing, oversized
    // or unreadable entry, and it captures this, so it must not outlive the reader.
    internal::ImageLoader load = [this](const std::string& path, base::Bytes& out) {
      const Entry* e = find(path);
      return e != nullptr && e->declared <= kInlineImageLimit && readEntry(e, kInlineImageLimit, out).ok();
    };
    auto sanitised = internal::sanitiseChapter(folderOf(chapter.Path), bytes, load);
    // Wiped before the result is tested, so the raw chapter is cleared on the failure path too.
    base::Wipe(bytes);
    if (!sanitised.ok()) return sanitised.error();
    c.Title = sanitised->title.empty() ? chapter.Title : std::move(sanitised->title);
    c.HTML = std::move(sanitised->html);
    c.Text = std::move(sanitised->text);
    return c;
  }
  if (auto st = readEntry(entry, kPageLimit, bytes); !st.ok()) return st.error();
  std::string mime = imageMIME(chapter.Path, true);
  if (mime.empty()) {
    base::Wipe(bytes);
    return ErrCorruptBook;
  }
  std::string alt = internal::htmlEscape(chapter.Title);
  // Reserves enough to avoid regrowing: 300000 image bytes need 400000 characters, and the fixed
  // markup, the MIME type and the Base64 rounding fit within the 128 extra bytes.
  internal::WipingText html(bytes.size() / 3 * 4 + 128 + alt.size());
  html.append("<figure class=\"comic-page\"><img alt=\"");
  html.append(alt);
  html.append("\" src=\"data:");
  html.append(mime);
  html.append(";base64,");
  internal::appendBase64(html, bytes);
  base::Wipe(bytes);
  html.append("\"></figure>");
  // Text stays empty for a comic page, since there is only an image.
  c.Title = chapter.Title;
  c.HTML = html.take();
  return c;
}

void to_json(nlohmann::ordered_json& j, const Chapter& c) {
  j = nlohmann::ordered_json::object();
  j["index"] = c.Index;
  j["title"] = c.Title;
  // The key is left out entirely when the title came from the book. Path and MIME are not written
  // either.
  if (c.TitleIdentity) {
    nlohmann::ordered_json m;
    localisation::to_json(m, *c.TitleIdentity);
    j["titleIdentity"] = std::move(m);
  }
}

void to_json(nlohmann::ordered_json& j, const Content& c) {
  j = nlohmann::ordered_json::object();
  j["index"] = c.Index;
  j["title"] = c.Title;
  j["html"] = c.HTML;
  j["text"] = c.Text;
}

}  // namespace zelvane::bookfile
