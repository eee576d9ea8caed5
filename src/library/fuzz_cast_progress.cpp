// The converter's progress capture under arbitrary text and arbitrary
// splits of it. The first byte picks the splits' seed and whether the text
// is repeated past the open-line limit; the rest is what FFmpeg printed.
// Whole or split, the capture stays within its bound and every write is
// taken whole; while no line is longer than the limit, the split changes
// neither the captured text nor the last summary handed on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fuzz_support.h"
#include "diagnostics/value.h"
#include "library/cast_finalised.h"
#include "library/compatible_stream.h"

using namespace zelvane;
using library::castConversionDiagnostic;

namespace {

[[noreturn]] void fail(const char* what) { base::FuzzFail("fuzz_cast_progress", what); }

struct run {
  std::string captured;
  std::vector<std::string> summaries;
};

run feed(const std::string& text, const std::vector<std::size_t>& cuts) {
  base::FakeClock clock;
  run out;
  castConversionDiagnostic sink(
      nullptr,
      [&](const diagnostics::Fields& f) {
        std::string s;
        for (const auto& [k, v] : f) {
          s += k;
          s += '=';
          if (const auto* t = v.text()) s += *t;
          if (const auto* i = v.integer()) s += std::to_string(*i);
          s += ';';
        }
        out.summaries.push_back(std::move(s));
      },
      &clock);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    const base::ByteView piece(reinterpret_cast<const std::uint8_t*>(text.data()) + at, cut - at);
    const base::IOResult r = sink.Write(piece);
    if (r.err || r.n != piece.size()) fail("a write was not taken whole");
    at = cut;
  }
  out.captured = sink.String();
  if (out.captured.size() > library::limitedDiagnostic::kLimit) fail("the capture passed its bound");
  return out;
}

std::size_t longestLine(const std::string& text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '\n' ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using base::FuzzSelect;
  base::WriteFuzzSeedsIfAsked([] {
    return std::vector<base::FuzzSeed>{
        {"progress", FuzzSelect(3, "frame=12\nfps=24.0\nout_time=00:00:01.000\ntotal_size=4096\nspeed=1.5x\n"
                                   "progress=continue\nframe=48\nprogress=end\n")},
        {"text", FuzzSelect(8, "Input #0, matroska,webm, from 'pipe:0':\n  Duration: 00:01:00.00\r\n")},
        {"long", FuzzSelect(1, std::string(300, 'x') + "=")},
        {"mixed", FuzzSelect(201, "bitrate=1k\nprogress\nprogress=\n=end\n\n\nprogress=end")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // An odd selector repeats the text past the limit of an open line.
  if ((data[0] & 1) != 0 && !text.empty()) {
    const std::string once = text;
    while (text.size() <= castConversionDiagnostic::kPartialLimit + once.size()) text += once;
  }
  std::mt19937 random(data[0]);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < text.size();) {
    at = std::min(text.size(), at + 1 + random() % (text.size() < 64 ? 8 : 4096));
    cuts.push_back(at);
  }
  const run whole = feed(text, {text.size()});
  const run split = feed(text, cuts);
  if (longestLine(text) <= castConversionDiagnostic::kPartialLimit) {
    if (whole.captured != split.captured) fail("a split changed the captured text");
    // One write hands on only the last summary it made, so pieces may hand
    // on more; the last is the same either way.
    if (whole.summaries.empty() != split.summaries.empty() || split.summaries.size() < whole.summaries.size() ||
        (!whole.summaries.empty() && whole.summaries.back() != split.summaries.back()))
      fail("a split changed the summaries");
  }
  return 0;
}
