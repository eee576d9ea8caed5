/*
 * Turns one chapter's HTML bytes into reduced HTML with its pictures inlined, plain text and a
 * title, and gathers link titles from an HTML document. Both entry points, sanitiseChapter and
 * collectHTMLLinks, first run scanChapter over the bytes and stop when its counts pass the limits,
 * so gumbo builds a tree only for input within them. Parsed owns that tree, and the walkers and
 * the Renderer move through it by parent pointers and child indexes, not by recursion. One
 * Renderer serves all children of the content root, so its output and its picture total cover the
 * whole chapter.
 */
#include <gumbo.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "bookfile/bookfile.h"
#include "bookfile/internal.h"

namespace zelvane::bookfile::internal {

namespace {

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The comparison is exact and case-sensitive, so names must be lower-cased before they get here;
// scanChapter and tagName both do that.
bool oneOf(std::string_view name, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (name == s) return true;
  return false;
}

bool isVoid(std::string_view name) {
  return oneOf(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input",
                      "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements whose end tag may be left out: they close themselves when a
// sibling starts, so they do not deepen the tree.
bool hasOptionalEnd(std::string_view name) {
  return oneOf(name, {"html", "head", "body", "li", "dt", "dd", "p", "rt", "rp", "rb", "rtc", "optgroup", "option",
                      "colgroup", "caption", "thead", "tbody", "tfoot", "tr", "td", "th"});
}

// Elements whose content the tokenizer reads as text up to their end tag.
bool isRawText(std::string_view name) {
  return oneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

// Removed with everything inside them. The book's own set, and beside it the
// raw-text and foreign-content elements: their serialisation re-parses into
// something else in a browser, and SVG and MathML carry links and animations
// past the attribute rules.
bool isRemoved(std::string_view name) {
  return oneOf(name, {"script", "style", "link", "iframe", "frame", "object", "embed", "form", "input", "button",
                      "textarea", "select", "option", "meta", "base", "video", "audio", "source", "track", "canvas",
                      "svg", "math", "noscript", "template", "xmp", "noembed", "noframes", "plaintext"});
}

}  // namespace

// Estimates the tree's size and depth in one forward pass. Each start tag adds one plus its
// attributes, and maxNesting keeps the highest depth seen. A div holding a p with two attributes
// counts 1 + 3 = 4, with a nesting of 1, since p may leave out its end tag.
ChapterShape scanChapter(std::string_view s) {
  ChapterShape shape;
  std::size_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    i = lt + 1;
    if (s.compare(i, 3, "!--") == 0) {
      std::size_t end = s.find("-->", i + 3);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    bool closing = s[i] == '/';
    if (closing) ++i;
    // A '<' before a digit, a space or a doctype opens no element; i already stands past it, so
    // the next search moves on.
    if (i >= n || !isASCIIAlpha(s[i])) continue;
    std::size_t nameStart = i;
    while (i < n && !isTagSpace(s[i]) && s[i] != '/' && s[i] != '>') ++i;
    std::string name = base::LowerASCII(s.substr(nameStart, i - nameStart));
    bool selfClosed = false;
    std::size_t attributes = 0;
    // The attributes, up to the end of the tag.
    while (i < n && s[i] != '>') {
      char c = s[i];
      if (isTagSpace(c)) {
        ++i;
        continue;
      }
      if (c == '/') {
        selfClosed = i + 1 < n && s[i + 1] == '>';
        ++i;
        continue;
      }
      selfClosed = false;
      // Every round moves i forward, even for a stray '=': the name loop stops at once and the
      // branch below steps over it.
      ++attributes;
      while (i < n && !isTagSpace(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
      while (i < n && isTagSpace(s[i])) ++i;
      if (i < n && s[i] == '=') {
        ++i;
        while (i < n && isTagSpace(s[i])) ++i;
        if (i < n && (s[i] == '"' || s[i] == '\'')) {
          // Inside quotes a '>' belongs to the value, so only the same quote ends it; without one,
          // the tag swallows the rest of the input.
          std::size_t end = s.find(s[i], i + 1);
          i = end == std::string_view::npos ? n : end + 1;
        } else {
          while (i < n && !isTagSpace(s[i]) && s[i] != '>') ++i;
        }
      }
    }
    if (i < n) ++i;
    if (closing) {
      // depth is unsigned, so a stray end tag at depth 0 must not lower it, or it would wrap to a
      // huge value.
      if (!isVoid(name) && !hasOptionalEnd(name) && depth > 0) --depth;
      continue;
    }
    shape.tagsAndAttributes += 1 + attributes;
    if (isRawText(name) && !selfClosed) {
      // Skip to the matching end tag: what lies between is text.
      std::string endTag = "</" + name;
      std::size_t k = i;
      for (;;) {
        std::size_t found = s.find("</", k);
        if (found == std::string_view::npos) {
          k = n;
          break;
        }
        if (base::LowerASCII(s.substr(found, endTag.size())) == endTag) {
          k = found;
          break;
        }
        k = found + 2;
      }
      i = k;
      continue;
    }
    if (!selfClosed && !isVoid(name) && !hasOptionalEnd(name)) {
      ++depth;
      if (depth > shape.maxNesting) shape.maxNesting = depth;
    }
  }
  return shape;
}

namespace {

// Gumbo's tree holds the chapter's decoded text: every block it frees is
// wiped first. Each block carries its size in front of it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Asks for kHeader extra bytes, notes the size at the front and hands out the address behind it.
// The header is as wide as the strictest alignment, so that address stays aligned for any ordinary
// type; with a 16-byte header, a request for 100 bytes takes 116 from malloc.
void* wipingAllocate(void*, size_t size) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof size);
  return p + kHeader;
}

// Takes only pointers from wipingAllocate, since it steps back kHeader bytes to find the size. The
// size is copied out before the wipe, which erases the header as well.
void wipingFree(void*, void* ptr) {
  if (ptr == nullptr) return;
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, p, sizeof size);
  base::Wipe(p, size + kHeader);
  std::free(p);
}

// Owns one gumbo parse. options_ has to live as long as output_, because gumbo_destroy_output
// frees through its deallocator. The input bytes must outlive the object too: gumbo's original_tag
// pieces, which tagName reads, point into them.
class Parsed {
public:
  explicit Parsed(base::ByteView bytes) {
    options_ = kGumboDefaultOptions;
    options_.allocator = wipingAllocate;
    options_.deallocator = wipingFree;
    options_.max_errors = 100;
    output_ = gumbo_parse_with_options(&options_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  ~Parsed() {
    if (output_ != nullptr) gumbo_destroy_output(&options_, output_);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  const GumboNode* document() const { return output_ == nullptr ? nullptr : output_->document; }

private:
  GumboOptions options_;
  GumboOutput* output_ = nullptr;
};

bool isElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// The lower-cased tag name as the document spelled it.
std::string tagName(const GumboNode* n) {
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // For a tag gumbo does not know, the name is cut out of the source text: a start tag written as
  // My-Tag id=x yields my-tag.
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string_view name(piece.data == nullptr ? "" : piece.data, piece.data == nullptr ? 0 : piece.length);
  std::size_t end = 0;
  while (end < name.size() && !isTagSpace(name[end]) && name[end] != '/' && name[end] != '>') ++end;
  return base::SimpleLower(name.substr(0, end));
}

const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (isElement(n)) return &n->v.element.children;
  return nullptr;
}

// Depth-first, document order, without recursion: the next node after n
// within root, skipping n's subtree when descend is false.
const GumboNode* nextNode(const GumboNode* n, const GumboNode* root, bool descend) {
  if (descend) {
    const GumboVector* kids = childrenOf(n);
    if (kids != nullptr && kids->length > 0) return static_cast<const GumboNode*>(kids->data[0]);
  }
  // With no child to enter, climbs until an ancestor has a later sibling. Stopping at root keeps
  // the walk inside its subtree.
  while (n != root && n != nullptr) {
    const GumboNode* parent = n->parent;
    if (parent == nullptr) return nullptr;
    const GumboVector* siblings = childrenOf(parent);
    std::size_t next = n->index_within_parent + 1;
    if (siblings != nullptr && next < siblings->length) return static_cast<const GumboNode*>(siblings->data[next]);
    n = parent;
  }
  return nullptr;
}

bool removedNode(const GumboNode* n) { return isElement(n) && isRemoved(tagName(n)); }

// The first element named name at or below root, outside removed subtrees.
const GumboNode* findElement(const GumboNode* root, std::string_view name) {
  for (const GumboNode* n = root; n != nullptr;) {
    // root itself is exempt from the removal test. As svg is a removed element, a title inside a
    // drawing is not taken for the chapter's.
    bool removed = n != root && removedNode(n);
    if (!removed && isElement(n) && tagName(n) == name) return n;
    n = nextNode(n, root, !removed);
  }
  return nullptr;
}

// The texts at or below root, each trimmed, empty ones left out, joined by
// single spaces; removed subtrees do not count.
void nodeText(const GumboNode* root, WipingText& out) {
  // A null root leaves out as it was, so trimmedText can be given the result of a findElement that
  // found nothing.
  if (root == nullptr) return;
  for (const GumboNode* n = root; n != nullptr;) {
    bool removed = n != root && removedNode(n);
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      std::string_view t = base::TrimSpace(n->v.text.text);
      if (!t.empty()) {
        // The space goes between text nodes, not words: 'wo' followed by a b element holding 'rd'
        // comes out as 'wo rd'.
        if (out.size() > 0) out.push(' ');
        out.append(t);
      }
    }
    n = nextNode(n, root, !removed);
  }
}

std::string trimmedText(const GumboNode* n) {
  WipingText t;
  nodeText(n, t);
  return std::string(base::TrimSpace(t.view()));
}

// The view points into gumbo's tree and is good only while the Parsed object lives. A missing
// attribute and an empty one look the same to the caller.
std::string_view attr(const GumboNode* element, std::string_view name) {
  const GumboVector& attrs = element->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (base::EqualFold(a->name, name)) return a->value;
  }
  return {};
}

// Copies unescaped runs in one piece; start marks the first byte not yet written. For 'a&b' the
// run 'a' goes out at i = 1, then the entity, start becomes 2, and the last append writes 'b'.
// Attribute values keep their angle brackets, and text keeps its quotes.
void escapeText(WipingText& out, std::string_view s, bool attribute) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    std::size_t skip = 1;
    char c = s[i];
    if (c == '&') {
      rep = "&amp;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      rep = "&nbsp;";
      skip = 2;
    } else if (attribute && c == '"') {
      rep = "&quot;";
    } else if (!attribute && c == '<') {
      rep = "&lt;";
    } else if (!attribute && c == '>') {
      rep = "&gt;";
    }
    if (rep == nullptr) continue;
    out.append(s.substr(start, i - start));
    out.append(rep);
    i += skip - 1;
    start = i + 1;
  }
  out.append(s.substr(start));
}

// Writes the tree out as HTML again. It keeps folder as a view and load by reference, so both must
// outlive it. Once render returns false the output is incomplete and must not be used.
class Renderer {
public:
  Renderer(std::string_view folder, const ImageLoader& load, std::size_t reserve)
      : folder_(folder), load_(load), out_(reserve) {}

  // Renders one child of the content root; false when the chapter is corrupt.
  bool render(const GumboNode* top) {
    for (const GumboNode* n = top; n != nullptr;) {
      if (isElement(n)) {
        std::string name = tagName(n);
        if (isRemoved(name)) {
          n = nextNode(n, top, false);
          continue;
        }
        if (!openTag(n, name)) return false;
        const GumboVector* kids = childrenOf(n);
        if (isVoid(name)) {
          n = closeUp(n, top);
          continue;
        }
        // closeUp writes end tags only for the parents it climbs to, so an element without
        // children has to be closed here.
        if (kids->length == 0) {
          out_.append("</");
          out_.append(name);
          out_.push('>');
          n = closeUp(n, top);
          continue;
        }
        n = static_cast<const GumboNode*>(kids->data[0]);
        continue;
      }
      switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
          escapeText(out_, n->v.text.text, false);
          break;
        case GUMBO_NODE_COMMENT:
          out_.append("<!--");
          out_.append(n->v.text.text);
          out_.append("-->");
          break;
        default:
          break;
      }
      if (out_.size() > kRenderedLimit) return false;
      n = closeUp(n, top);
    }
    return out_.size() <= kRenderedLimit;
  }

  std::string take() { return out_.take(); }

private:
  // Moves past n: to its next sibling, closing every element whose last
  // child has been written; null once top is done.
  const GumboNode* closeUp(const GumboNode* n, const GumboNode* top) {
    // From the text of a b that ends a p, with p as top, this writes the end tags of b and then p,
    // and returns null. The siblings of top are left to the loop in sanitiseChapter.
    while (n != top) {
      const GumboNode* parent = n->parent;
      const GumboVector* siblings = childrenOf(parent);
      for (std::size_t next = n->index_within_parent + 1; next < siblings->length; ++next) {
        const auto* sib = static_cast<const GumboNode*>(siblings->data[next]);
        return sib;
      }
      n = parent;
      out_.append("</");
      out_.append(tagName(n));
      out_.push('>');
    }
    return nullptr;
  }

  bool openTag(const GumboNode* n, const std::string& name) {
    out_.push('<');
    out_.append(name);
    const GumboVector& attrs = n->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
      std::string an = base::SimpleLower(a->name);
      if (an.rfind("on", 0) == 0 || an == "style" || an == "srcset" || an == "formaction" || an == "download")
        continue;
      if (name == "img" && an == "src") {
        if (!inlineImage(a->name, a->value)) return false;
        continue;
      }
      if (name == "a" && an == "href") {
        // Only links within the chapter keep their href: '#n1' stays, while 'two.xhtml' is dropped
        // and the a element is written without it.
        if (base::TrimSpace(a->value).rfind('#', 0) != 0) continue;
      } else if (an == "src" || an == "href" || an == "xlink:href") {
        continue;
      }
      writeAttribute(a->name, a->value);
    }
    out_.push('>');
    return out_.size() <= kRenderedLimit;
  }

  void writeAttribute(std::string_view name, std::string_view value) {
    out_.push(' ');
    out_.append(name);
    out_.append("=\"");
    escapeText(out_, value, true);
    out_.push('"');
  }

  // Writes src as a data URI, or nothing when the picture cannot be
  // inlined; false once the chapter's pictures pass what it may render.
  bool inlineImage(std::string_view name, std::string_view value) {
    auto path = localReference(folder_, value);
    if (!path) return true;
    base::Bytes bytes;
    bool loaded = load_(*path, bytes);
    std::string mime = loaded ? imageMIME(*path, true) : "";
    // A failure is carried in ok instead of returned at once, so that the wipe of bytes below runs
    // on that path too.
    bool ok = true;
    if (!mime.empty() && mime != "image/svg+xml") {
      // Base64 turns each 3 bytes, or what is left of them, into 4 characters: 10 bytes give 12 /
      // 3 * 4 = 16. The running total is tested before this picture is encoded.
      inlined_ += (bytes.size() + 2) / 3 * 4;
      if (inlined_ > kRenderedLimit) {
        ok = false;
      } else {
        out_.push(' ');
        out_.append(name);
        out_.append("=\"data:");
        out_.append(mime);
        out_.append(";base64,");
        appendBase64(out_, bytes);
        out_.push('"');
      }
    }
    base::Wipe(bytes);
    return ok;
  }

  std::string_view folder_;
  const ImageLoader& load_;
  WipingText out_;
  std::size_t inlined_ = 0;
};

}  // namespace

base::Result<SanitisedChapter> sanitiseChapter(std::string_view folder, base::ByteView bytes,
                                               const ImageLoader& loadImage) {
  ChapterShape shape = scanChapter(base::AsString(bytes));
  if (shape.tagsAndAttributes > kMaxTagsAndAttributes || shape.maxNesting > kMaxNesting) return ErrCorruptBook;
  Parsed parsed(bytes);
  const GumboNode* doc = parsed.document();
  if (doc == nullptr) return ErrCorruptBook;
  const GumboNode* body = findElement(doc, "body");
  const GumboNode* root = body != nullptr ? body : doc;

  Renderer renderer(folder, loadImage, bytes.size() + bytes.size() / 4);
  const GumboVector* kids = childrenOf(root);
  for (unsigned i = 0; i < kids->length; ++i)
    if (!renderer.render(static_cast<const GumboNode*>(kids->data[i]))) return ErrCorruptBook;

  SanitisedChapter out;
  out.html = renderer.take();
  {
    // nodeText trims each text node but keeps line breaks and runs of blanks inside it. Splitting
    // into words and joining them again makes every gap a single space.
    WipingText raw;
    nodeText(root, raw);
    WipingText joined(raw.size());
    for (std::string_view word : base::Fields(raw.view())) {
      if (joined.size() > 0) joined.push(' ');
      joined.append(word);
    }
    out.text = joined.take();
  }
  // Searched from doc, since the title normally sits in the head, outside the body. A blank one
  // falls back to the first h1 of the content.
  out.title = trimmedText(findElement(doc, "title"));
  if (out.title.empty()) out.title = trimmedText(findElement(root, "h1"));
  // Gumbo hands out UTF-8, but the book's bytes are not ours to trust.
  if (!base::ValidUTF8(out.html)) out.html = base::ReplaceInvalidUTF8(out.html);
  if (!base::ValidUTF8(out.text)) out.text = base::ReplaceInvalidUTF8(out.text);
  if (!base::ValidUTF8(out.title)) out.title = base::ReplaceInvalidUTF8(out.title);
  return out;
}

// Maps archive paths to link titles. Input past the limits, or a parse without a document, leaves
// out as it was and reports no error.
void collectHTMLLinks(base::ByteView bytes, std::string_view folder, std::map<std::string, std::string>& out) {
  ChapterShape shape = scanChapter(base::AsString(bytes));
  if (shape.tagsAndAttributes > kMaxTagsAndAttributes || shape.maxNesting > kMaxNesting) return;
  Parsed parsed(bytes);
  const GumboNode* doc = parsed.document();
  if (doc == nullptr) return;
  for (const GumboNode* n = doc; n != nullptr; n = nextNode(n, doc, true)) {
    if (!isElement(n) || tagName(n) != "a") continue;
    std::string_view href = attr(n, "href");
    // 'b.xhtml#s1' becomes 'b.xhtml'; without a '#', find gives npos and the whole string is kept.
    href = href.substr(0, href.find('#'));
    auto path = safeArchivePath(joinPath(folder, href));
    if (!path) continue;
    std::string title = trimmedText(n);
    // Links to the same path overwrite each other, so the last one with a title stays; an empty
    // title never replaces an earlier one.
    if (!title.empty()) out[*path] = base::ValidUTF8(title) ? title : base::ReplaceInvalidUTF8(title);
  }
}

}  // namespace zelvane::bookfile::internal
