/*
 * Checks the conversion of subtitle bytes to WebVTT at four levels: srtToWebVTT on whole files,
 * convertSRTTimestamp on one time, subtitleAsWebVTT for the choice by format name, and
 * clearableSubtitleReader for reads by offset. Where a result or an error text is compared, the
 * whole string must match, so one changed line break or word in the converter fails a test.
 * kTwoCues and kTwoCuesVTT are a shared pair of input and expected output, and several rows derive
 * their input from the first.
 */
#include "library/subtitle_webvtt.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvane::library {
namespace {

// A row with err set must fail with exactly that text. A row with both out and err empty asks only
// that the conversion succeeds.
struct srtCase {
  const char* name;
  std::string in;
  std::string out;  // expected WebVTT, or empty when err is set
  std::string err;
};

// The second cue carries a setting and two lines of text, so rows built on it also show that both
// survive the conversion.
const std::string kTwoCues =
    "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000 align:start\nLine one\nLine two\n";
// The cue numbers are gone, the decimal comma has become a point, and a blank line closes the last
// cue too, hence the two line breaks at the end.
const std::string kTwoCuesVTT =
    "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello\n\n00:00:03.000 --> 00:00:04.000 align:start\nLine one\nLine "
    "two\n\n";

// Expects bare line feeds: a pair already in the input would come out as "\r\r\n".
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(SrtToWebVTT, TableOfInputs) {
  const std::string cue = "00:00:01,000 --> 00:00:02,000\nA";
  // Ends in its own blank line, so rows can join several of these after the header.
  const std::string cueOut = "00:00:01.000 --> 00:00:02.000\nA\n\n";
  const std::string big(16 * 1024 * 1024, 'x');
  // Errors name a block by its position, not by the number written in it. Four line breaks in a
  // row leave an empty block that is skipped but still counted, so the bad block "x" is cue 3. A
  // written number must fit 64 unsigned bits: 18446744073709551615 is the last one accepted and
  // one more is malformed.
  const srtCase cases[] = {
      {"two cues", kTwoCues, kTwoCuesVTT, ""},
      {"byte-order mark", "\xEF\xBB\xBF" + kTwoCues, kTwoCuesVTT, ""},
      {"CR LF", crlf(kTwoCues), kTwoCuesVTT, ""},
      {"lone CR", [] {
         std::string s = kTwoCues;
         for (char& c : s) {
           if (c == '\n') c = '\r';
         }
         return s;
       }(), kTwoCuesVTT, ""},
      {"blank line of spaces and tabs", "1\n" + cue + "\n \t \n2\n" + cue, "WEBVTT\n\n" + cueOut + cueOut, ""},
      {"double blank line is skipped", "1\n" + cue + "\n\n\n\n2\n" + cue, "WEBVTT\n\n" + cueOut + cueOut, ""},
      {"triple line break separates two blocks", "1\n" + cue + "\n\n\n2\n" + cue, "WEBVTT\n\n" + cueOut + cueOut, ""},
      {"error numbers count the empty block", "1\n" + cue + "\n\n\n\nx\n" + cue, "", "library: malformed SRT cue 3"},
      {"missing blank line between cues", "1\n" + cue + "\n2\n" + cue, "",
       ""},  // one block: the second number and timing line become text
      {"cue without a number", cue, "WEBVTT\n\n" + cueOut, ""},
      {"one-digit hour widened", "1:00:00,000 --> 1:00:00,500\nA", "WEBVTT\n\n01:00:00.000 --> 01:00:00.500\nA\n\n",
       ""},
      {"three-digit hour kept", "123:00:00,000 --> 123:00:00,500\nA",
       "WEBVTT\n\n123:00:00.000 --> 123:00:00.500\nA\n\n", ""},
      {"four-digit hour", "1000:00:00,000 --> 1000:00:00,500\nA", "",
       "library: malformed SRT cue 1: invalid timestamp"},
      {"points", "00:00:01.000 --> 00:00:02.000\nA", "", "library: malformed SRT cue 1: invalid timestamp"},
      {"missing hours", "00:01,000 --> 00:02,000\nA", "", "library: malformed SRT cue 1: invalid timestamp"},
      {"minute 60", "00:60:00,000 --> 01:00:00,000\nA", "", "library: malformed SRT cue 1: invalid timestamp"},
      {"start equals end", "00:00:01,000 --> 00:00:01,000\nA", "",
       "library: malformed SRT cue 1: end timestamp must follow start timestamp"},
      {"two separators", "00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\nA", "",
       "library: malformed SRT cue 1: invalid timing separator"},
      {"no end", "1\n00:00:01,000 -->\nA", "", "library: malformed SRT cue 1: missing end timestamp"},
      {"no separator after number", "1\n00:00:01,000\nA", "", "library: malformed SRT cue 1: invalid timing separator"},
      {"cue settings pass through", "00:00:01,000 -->   00:00:02,000   line:0  position:10%\nA",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000 line:0 position:10%\nA\n\n", ""},
      {"number alone", "1", "", "library: malformed SRT cue 1"},
      {"number and timing, no text", "1\n" + cue.substr(0, cue.find('\n')), "", "library: SRT cue 1 has no text"},
      {"timing only", "00:00:01,000 --> 00:00:02,000", "", "library: SRT cue 1 has no text"},
      {"number too large", "18446744073709551616\n" + cue, "", "library: malformed SRT cue 1"},
      {"largest number", "18446744073709551615\n" + cue, "WEBVTT\n\n" + cueOut, ""},
      {"signed number", "+1\n" + cue, "", "library: malformed SRT cue 1"},
      {"white space only", " \n\t\r\n ", "", "library: subtitle contains no cues"},
      {"empty", "", "", "library: subtitle contains no cues"},
      {"lone continuation byte", "1\n" + cue + "\x80", "", "library: subtitle is not valid UTF-8"},
      {"overlong form", "1\n" + cue + "\xC0\xAF", "", "library: subtitle is not valid UTF-8"},
      {"surrogate", "1\n" + cue + "\xED\xA0\x80", "", "library: subtitle is not valid UTF-8"},
      {"16 MiB single cue", cue + big, "WEBVTT\n\n" + cueOut.substr(0, cueOut.size() - 2) + big + "\n\n", ""},
  };
  for (const srtCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = srtToWebVTT(c.in);
    if (!c.err.empty()) {
      // An ASSERT leaves the whole test function, so rows after the first one that fails here are
      // not run; the trace names the row.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Only the row with the missing blank line gets here without an expected text; the next test
    // pins its exact output.
    if (!c.out.empty()) {
      EXPECT_EQ(got->str(), c.out);
    }
  }
}

TEST(SrtToWebVTT, AMissingBlankLineKeepsTheNextCueAsText) {
  // Only a blank line ends a block, so the second number and timing line are text of the first
  // cue. The comma in "00:00:03,000" therefore stays as it was.
  auto got = srtToWebVTT("1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->str(), "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB\n\n");
}

TEST(SrtTimestamp, TextAndValue) {
  auto t = convertSRTTimestamp("01:02:03,004");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->text, "01:02:03.004");
  // 1 h is 3600000 ms, 2 min 120000, 3 s 3000, plus 4 ms gives 3723004.
  EXPECT_EQ(t->ms, 3723004u);
  auto wide = convertSRTTimestamp("5:00:00,000");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->text, "05:00:00.000");
  // The hour may be a single digit, but minutes and seconds need two digits and milliseconds
  // three. A leading space, a letter or second 63 is refused as well.
  for (const char* bad : {"01:02:03,04", "01:02:3,004", "1:2:03,004", "a1:02:03,004", "01:02:03,0045", "01:02:63,000",
                          " 01:02:03,004"}) {
    EXPECT_FALSE(convertSRTTimestamp(bad).ok()) << bad;
  }
}

TEST(SubtitleAsWebVTT, StoredWebVTTAndFormats) {
  // The byte-order mark goes and both CR LF and a lone CR become one line feed, while the white
  // space ahead of the header stays in the output.
  auto vtt = subtitleAsWebVTT("VTT", "\xEF\xBB\xBF  \r\n\rWEBVTT\r\n\r\n00:01.000 --> 00:02.000\rHi\r\n");
  ASSERT_TRUE(vtt.ok());
  EXPECT_EQ(vtt->str(), "  \n\nWEBVTT\n\n00:01.000 --> 00:02.000\nHi\n");
  // The format name matches in any letter case, but the header word must be in capitals.
  auto bad = subtitleAsWebVTT("vtt", "webvtt\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "library: malformed WebVTT subtitle");
  auto srt = subtitleAsWebVTT("SrT", kTwoCues);
  ASSERT_TRUE(srt.ok());
  EXPECT_EQ(srt->str(), kTwoCuesVTT);
  auto ass = subtitleAsWebVTT("ass", "[Script Info]");
  ASSERT_FALSE(ass.ok());
  EXPECT_EQ(ass.error().Text(), "library: unsupported subtitle format");
  // Shows the order of the checks: bytes that are not UTF-8 are reported even for a format that
  // would be refused anyway.
  auto notText = subtitleAsWebVTT("ass", "\xFF");
  ASSERT_FALSE(notText.ok());
  EXPECT_EQ(notText.error().Text(), "library: subtitle is not valid UTF-8");
}

TEST(ClearableSubtitleReader, ReadsThenReadsEmptyAfterClose) {
  wipedText t(16);
  // Eight bytes: a read of four at offset 3 is full, at offset 6 only two are left, and offset 8
  // is the end.
  t.str() = "WEBVTT\n\n";
  clearableSubtitleReader r(std::move(t));
  std::uint8_t buf[4];
  auto part = r.ReadAt(buf, 3);
  EXPECT_EQ(part.n, 4u);
  EXPECT_FALSE(part.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "VTT\n");
  // A short read hands back its bytes and the end-of-file error together, so a caller must use n
  // before it looks at err.
  auto tail = r.ReadAt(buf, 6);
  EXPECT_EQ(tail.n, 2u);
  EXPECT_TRUE(base::Is(tail.err, base::ErrEOF));
  auto past = r.ReadAt(buf, 8);
  EXPECT_EQ(past.n, 0u);
  EXPECT_TRUE(base::Is(past.err, base::ErrEOF));
  auto negative = r.ReadAt(buf, -1);
  EXPECT_EQ(negative.err.Text(), "library: invalid subtitle offset");
  ASSERT_TRUE(r.Close().ok());
  EXPECT_EQ(r.size(), 0);
  EXPECT_TRUE(base::Is(r.ReadAt(buf, 0).err, base::ErrEOF));
}

}  // namespace
}  // namespace zelvane::library
