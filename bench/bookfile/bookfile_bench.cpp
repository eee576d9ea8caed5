// One chapter read through the book reader (8 MiB of markup with ten 1 MiB
// pictures inlined) beside its floor: gumbo parsing the same markup plus
// Base64 of the same pictures, in the same run. Prints the medians and the
// ratio; the goal is at most 2.
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bookfile/bookfile.h"
#include "bookfile/internal.h"
#include "bookfile/test_books.h"

using namespace zelvane;

namespace {

double seconds(const auto& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes its argument by value because it sorts it. With the seven runs below, index 7 / 2 = 3 is
// the fourth smallest time. The vector must hold at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // The fixed seed gives the same picture bytes on each run of the program, so results can be
  // compared.
  std::mt19937 rng(7);
  std::vector<bookfile::testing::File> pictures;
  for (int i = 0; i < 10; ++i) {
    std::string pic(1u << 20, '\0');
    for (auto& c : pic) c = static_cast<char>(rng());
    pictures.push_back({"OEBPS/p" + std::to_string(i) + ".jpg", pic});
  }
  std::string body;
  for (int i = 0; i < 10; ++i) body += "<p><img src=\"p" + std::to_string(i) + ".jpg\" alt=\"picture\"></p>";
  // The loop below stops 256 bytes short of 8 MiB. The html wrapper added after it takes 59 bytes,
  // so the finished chapter stays under 8 MiB.
  const std::string para = "<p class=\"t\">Some <em>reading</em> text for the chapter, with &amp; an entity.</p>\n";
  while (body.size() + para.size() < (8u << 20) - 256) body += para;
  std::string chapter = "<html><head><title>Bench</title></head><body>" + body + "</body></html>";
  auto files = bookfile::testing::EpubWithChapter(chapter, pictures);
  base::Bytes zip = bookfile::testing::BuildZip(files);
  base::BytesReader src(zip);
  auto reader = bookfile::Open(&src, static_cast<std::int64_t>(zip.size()), "EPUB");
  if (!reader.ok()) {
    std::fprintf(stderr, "open: %s\n", reader.error().Text().c_str());
    return 1;
  }

  std::vector<double> ours, floor;
  for (int run = 0; run < 7; ++run) {
    // The reader and its floor take turns within one pass, so a slow spell of the machine tends to
    // touch both lists.
    ours.push_back(seconds([&] {
      auto c = (*reader)->ReadChapter(0);
      if (!c.ok()) std::fprintf(stderr, "read: %s\n", c.error().Text().c_str());
    }));
    floor.push_back(seconds([&] {
      // The tree is also freed inside the timed part, so the floor pays for building and releasing
      // it.
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, chapter.data(), chapter.size());
      gumbo_destroy_output(&kGumboDefaultOptions, out);
      bookfile::internal::WipingText text;
      // The ten encodings go into one growing text, whose growth counts in the floor too.
      for (const auto& p : pictures) bookfile::internal::appendBase64(text, base::AsBytes(p.data));
    }));
  }
  double a = median(ours), b = median(floor);
  std::printf("ReadChapter %.3f s, gumbo + base64 %.3f s, ratio %.2f (goal <= 2)\n", a, b, a / b);
  return 0;
}
