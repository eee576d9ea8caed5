// Hostile books: each is refused with the book's error while the memory it
// costs stays bounded, measured in a child process so that one row's peak
// does not hide another's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "bookfile/bookfile.h"
#include "base/text.h"
#include "bookfile/internal.h"
#include "bookfile/test_books.h"
#include "testsupport/sanitizers.h"

namespace zelvane::bookfile {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}

// The address sanitizer holds freed memory in quarantine and adds shadow
// memory and red zones, so resident memory says nothing about the reader
// there; the errors are still checked.
using testsupport::kAddressSanitizer;
// The sanitized build is unoptimised and instrumented and runs the reader
// several times slower: its time bounds are widened by this factor, which
// still parts linear work from quadratic work at these sizes.
constexpr double kSlowdown = kAddressSanitizer ? 10.0 : 1.0;

struct Outcome {
  std::string error;  // text of the error, "" for success
  bool matched = false;
  long growthKiB = 0;
  double seconds = 0;
};

// Runs fn in a forked child and reports its error, whether it is want, the
// growth of the child's peak resident set and the time taken.
Outcome InChild(const std::function<base::Error()>& fn, const base::Error& want) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long start = statusKiB("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    base::Error err = fn();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long peak = statusKiB("VmHWM:");
    std::string msg = std::to_string(peak - start) + "\n" + std::to_string(secs) + "\n" +
                      (want && base::Is(err, want) ? "1" : "0") + "\n" + (err ? err.Text() : "");
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  std::string msg;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o;
  std::size_t a = msg.find('\n'), b = msg.find('\n', a + 1), c = msg.find('\n', b + 1);
  if (c == std::string::npos) return {"child failed"};
  o.growthKiB = std::stol(msg.substr(0, a));
  o.seconds = std::stod(msg.substr(a + 1, b - a - 1));
  o.matched = msg.substr(b + 1, c - b - 1) == "1";
  o.error = msg.substr(c + 1);
  return o;
}

// Opens the archive as format and, when that succeeds, reads chapter 0.
base::Error OpenAndRead(const base::Bytes& zip, const char* format) {
  base::BytesReader src(zip);
  auto r = Open(&src, static_cast<std::int64_t>(zip.size()), format);
  if (!r.ok()) return r.error();
  auto c = (*r)->ReadChapter(0);
  return c.ok() ? base::Error() : c.error();
}

// An EPUB laid out by hand whose one chapter is the given entry.
std::vector<RawEntry> RawEpub(RawEntry chapter, std::string href = "ch.xhtml") {
  std::string opf = "<package><manifest><item id=\"c\" href=\"" + href +
                    "\" media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"c\"/></spine></package>";
  std::vector<RawEntry> e = {Stored("mimetype", "application/epub+zip"),
                             Stored("META-INF/container.xml", Container("OEBPS/content.opf")),
                             Stored("OEBPS/content.opf", opf), std::move(chapter)};
  return e;
}

TEST(Hostile, RefusedWithinBounds) {
  constexpr long MiB = 1024;
  struct Row {
    std::string name;
    base::Bytes zip;
    const char* format;
    base::Error want;
    long boundKiB;
  };
  std::vector<Row> rows;

  {
    std::vector<RawEntry> many;
    for (int i = 0; i < 10001; ++i) many.push_back(Stored("p" + std::to_string(i) + ".jpg", "x"));
    rows.push_back({"10,001 entries", BuildRawZip(many), "CBZ", ErrCorruptBook, 32 * MiB});
  }
  rows.push_back({"forged ZIP64 count", BuildRawZip({Stored("a.jpg", "x")}, Forgery{-1, std::int64_t{1} << 40}),
                  "CBZ", ErrCorruptBook, 32 * MiB});
  {
    std::vector<RawEntry> wide;
    for (int i = 0; i < 300; ++i) wide.push_back(Stored(std::to_string(i) + std::string(60000, 'n') + ".jpg", "x"));
    rows.push_back({"17 MiB central directory", BuildRawZip(wide), "CBZ", ErrCorruptBook, 32 * MiB});
  }
  {
    RawEntry bomb;
    bomb.name = "OEBPS/ch.xhtml";
    bomb.stored = ZeroBomb(2048);
    bomb.method = 8;
    bomb.declared = 1000;
    rows.push_back({"2 GiB bomb declared small", BuildRawZip(RawEpub(bomb)), "EPUB", ErrCorruptBook, 64 * MiB});
    bomb.declared = std::uint64_t{2} << 30;
    rows.push_back({"2 GiB bomb declared truly", BuildRawZip(RawEpub(bomb)), "EPUB", ErrCorruptBook, 32 * MiB});
    RawEntry liar = Deflated("OEBPS/ch.xhtml", std::string(9u << 20, 'a'));
    liar.declared = 100;
    rows.push_back({"entry larger than declared", BuildRawZip(RawEpub(liar)), "EPUB", ErrCorruptBook, 64 * MiB});
  }
  // The entry's own name is unsafe, and the package names it as well as it can.
  std::pair<std::string, std::string> unsafeNames[] = {{"../ch.xhtml", "../../ch.xhtml"},
                                                       {"/ch.xhtml", "../ch.xhtml"},
                                                       {"C:ch.xhtml", "C:ch.xhtml"},
                                                       {std::string("OEBPS/ch.xhtml\0.png", 19), "ch.xhtml"}};
  for (const auto& [entry, href] : unsafeNames) {
    RawEntry ch = Stored(entry, ChapterDoc("t", "<p>x</p>"));
    rows.push_back({"unsafe name " + href, BuildRawZip(RawEpub(ch, href)), "EPUB", ErrCorruptBook, 32 * MiB});
  }
  {
    RawEntry pk = Stored("OEBPS/ch.xhtml", std::string(12, '\x55') + "<p>secret</p>");
    pk.flags = 1;
    rows.push_back({"PKWARE-encrypted chapter", BuildRawZip(RawEpub(pk)), "EPUB", ErrCorruptBook, 32 * MiB});
    RawEntry aes = Stored("OEBPS/ch.xhtml", std::string(40, '\x55'));
    aes.flags = 1;
    aes.method = 99;
    aes.extra = std::string("\x01\x99\x07\x00\x02\x00" "AE\x03\x08\x00", 11);
    rows.push_back({"AES-encrypted chapter", BuildRawZip(RawEpub(aes)), "EPUB", ErrCorruptBook, 32 * MiB});
  }
  {
    std::string nested;
    for (int i = 0; i < 200000; ++i) nested += "<div>";
    rows.push_back({"200,000 nested div", BuildZip(EpubWithChapter(nested)), "EPUB", ErrCorruptBook, 64 * MiB});
  }
  {
    std::string imgs;
    for (int i = 0; i < 100; ++i) imgs += "<img src=\"big.jpg\">";
    rows.push_back({"one 12 MiB picture 100 times",
                    BuildZip(EpubWithChapter(imgs, {{"OEBPS/big.jpg", std::string(12u << 20, 'j')}})), "EPUB",
                    ErrCorruptBook, 200 * MiB});
  }

  for (const Row& row : rows) {
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = InChild([&] { return OpenAndRead(row.zip, row.format); }, row.want);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(o.matched) << row.name << ": " << o.error;
    if (!kAddressSanitizer) {
      EXPECT_LT(o.growthKiB, row.boundKiB) << row.name;
    }
    EXPECT_LT(wall, 10.0 * kSlowdown) << row.name;
    if (row.name == "200,000 nested div") {
      EXPECT_LT(o.seconds, 1.0 * kSlowdown);
    }
  }
}

TEST(Hostile, LargestChapterStaysUnderItsMemoryCap) {
  // Just under the scan's limits: about 900,000 elements in an 8 MiB chapter.
  std::string body;
  body.reserve(8u << 20);
  while (body.size() < (8u << 20) - 64) body += "<br>words ";
  auto zip = BuildZip(EpubWithChapter(body));
  Outcome o = InChild(
      [&]() -> base::Error {
        base::BytesReader src(zip);
        auto r = Open(&src, static_cast<std::int64_t>(zip.size()), "EPUB");
        if (!r.ok()) return r.error();
        auto c = (*r)->ReadChapter(0);
        return c.ok() ? base::NewError("read") : c.error();
      },
      {});
  EXPECT_EQ(o.error, "read");
  if (!kAddressSanitizer) {
    EXPECT_LT(o.growthKiB, 512 * 1024);
  }
}

TEST(Hostile, BillionLaughsNCXExpandsNothing) {
  std::string ncx = R"(<?xml version="1.0"?><!DOCTYPE ncx [<!ENTITY a "lollollollollollollollollollol">
<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
<!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
<!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">
<!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;"><!ENTITY i "&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;">]>
<ncx><navMap><navPoint><navLabel><text>&i;</text></navLabel><content src="ch.xhtml"/></navPoint></navMap></ncx>)";
  auto files = EpubWithChapter("<p>x</p>", {{"OEBPS/toc.ncx", ncx}});
  files[2].data = R"(<package><manifest><item id="c" href="ch.xhtml" media-type="application/xhtml+xml"/>
<item id="n" href="toc.ncx" media-type="application/x-dtbncx+xml"/></manifest><spine toc="n"><itemref idref="c"/></spine></package>)";
  auto zip = BuildZip(files);
  Outcome o = InChild(
      [&]() -> base::Error {
        base::BytesReader src(zip);
        auto r = Open(&src, static_cast<std::int64_t>(zip.size()), "EPUB");
        if (!r.ok()) return r.error();
        return base::NewError("title=" + (*r)->Metadata().Chapters[0].Title);
      },
      {});
  EXPECT_THAT(o.error, Not(HasSubstr("lollol")));
  if (!kAddressSanitizer) {
    EXPECT_LT(o.growthKiB, 32 * 1024);
  }
}

TEST(Hostile, ScriptAndMXSSCorpusLeavesNothingActive) {
  const char* corpus[] = {
      "<script>alert('zx1')</script>",
      "<img src=x onerror=\"alert('zx1')\">",
      "<a href=\"javascript:alert('zx1')\">j</a>",
      "<a href=\" JaVaScRiPt:alert('zx1')\">j</a>",
      "<svg><script>alert('zx1')</script><a xlink:href=\"javascript:zx1\"><animate attributeName=href values=javascript:zx1 /></a></svg>",
      "<math><mtext><table><mglyph><style><img src=x onerror=zx1()>",
      "<noscript><p title=\"</noscript><img src=x onerror=zx1()>\"></noscript>",
      "<xmp><img src=x onerror=zx1()></xmp>",
      "<template><img src=x onerror=zx1()></template>",
      "<noembed><img src=x onerror=zx1()></noembed><noframes><img src=x onerror=zx1()></noframes>",
      "<img srcset=\"http://zx1/a.png 1x\"><button formaction=\"javascript:zx1\">b</button>",
      "<form><input formaction=javascript:zx1></form><iframe srcdoc=\"zx1\"></iframe>",
      "<p style=\"background:url(javascript:zx1)\" onmouseover=zx1>s</p>",
      "<object data=\"zx1.swf\"></object><embed src=zx1><video src=zx1 poster=zx1></video>",
      "<div><a href=\"//zx1.example/\">p</a><area href=\"javascript:zx1\"><base href=\"http://zx1/\"></div>",
      "<plaintext><img src=x onerror=zx1()>",
  };
  for (const char* markup : corpus) {
    auto zip = BuildZip(EpubWithChapter(markup));
    base::BytesReader src(zip);
    auto r = Open(&src, static_cast<std::int64_t>(zip.size()), "EPUB");
    ASSERT_TRUE(r.ok()) << markup;
    auto c = (*r)->ReadChapter(0);
    ASSERT_TRUE(c.ok()) << markup;
    // Attribute values are quoted with every quote escaped, so what lies
    // between =" and the next " is inert text; look only at the rest.
    std::string html;
    std::string_view out = c->HTML;
    for (std::size_t i = 0; i < out.size();) {
      std::size_t open = out.find("=\"", i);
      if (open == std::string_view::npos) {
        html.append(out.substr(i));
        break;
      }
      html.append(out.substr(i, open + 2 - i));
      std::size_t close = out.find('"', open + 2);
      i = close == std::string_view::npos ? out.size() : close;
    }
    html = base::LowerASCII(html);
    for (const char* bad : {"<script", "onerror", "onmouseover", "javascript:", "<svg", "<math", "<style", "srcset",
                            "formaction", "<iframe", "<object", "<embed", "<video", "<base", "<form", "href=\"//",
                            "<noscript", "<template", "<xmp", "<noembed", "<noframes", "<plaintext", "style="})
      EXPECT_THAT(html, Not(HasSubstr(bad))) << markup;
    // What stays must re-read as text: no tag opens inside escaped text.
    EXPECT_THAT(html, Not(HasSubstr("<img src=x"))) << markup;
  }
}

}  // namespace
}  // namespace zelvane::bookfile
