/*
 * Pins the exact JSON text that values and events encode to, and the kinds that ordinary C++ types
 * turn into. The value tests build each Value through its converting constructors and hand it to
 * AppendJSON; the event tests send text through EncodeEvent and DecodeEvent. The tests share no
 * state.
 */
#include "diagnostics/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "diagnostics/event.h"

namespace zelvane::diagnostics {
namespace {

// A failed encoding is recorded as a test failure but does not stop the caller, which goes on to
// compare whatever text was appended.
std::string json(const Value& v) {
  std::string out;
  base::Status s = AppendJSON(out, v);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return out;
}

// Doubles change form at the edges: 1e20 is written out in full and 1e21 with an exponent. "B"
// (0x42) sorts before "a" (0x61), and the first byte of "\xc3\xa9" puts it after "z". 48213700 ns
// is 048213700 in nine digits, which loses its trailing zeros to give .0482137.
TEST(DiagnosticsValue, EncodesAsGo) {
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {Value(), "null"},
      {true, "true"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {"a\"b\\c\n\t\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9", "\"a\\\"b\\\\c\\n\\t\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029\xc3\xa9\""},
      {std::string("x\xff\xc3"), "\"x\\ufffd\\ufffd\""},
      {List{1, "a", Value(), List{}}, "[1,\"a\",null,[]]"},
      {Fields{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}, {"z", Fields{}}}, "{\"B\":2,\"a\":3,\"b\":1,\"z\":{},\"\xc3\xa9\":4}"},
      {NumberKeyMap{{9, "n"}, {10, "t"}, {-1, "m"}}, "{\"-1\":\"m\",\"10\":\"t\",\"9\":\"n\"}"},
      {base::WallTime(std::chrono::seconds(1741943702) + std::chrono::nanoseconds(48213700)),
       "\"2025-03-14T09:15:02.0482137Z\""},
      {base::WallTime(std::chrono::seconds(1741943702)), "\"2025-03-14T09:15:02Z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.value), c.want);
}

// The bad double sits in a map in a list in a map, so the error has to come up through every level
// of nesting.
TEST(DiagnosticsValue, NaNAndInfinitiesAreEncodingErrors) {
  for (double f : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendJSON(out, Fields{{"a", List{Fields{{"b", f}}}}}).ok());
  }
}

TEST(DiagnosticsValue, BuildsFromEverydayTypes) {
  std::string id = "0123";
  std::string_view view = "v";
  std::size_t count = 3;
  std::optional<int> none;
  std::vector<std::string> names{"a", "b"};
  Fields f{{"assetId", id},       {"view", view},     {"count", count},      {"elapsedMs", 12},
           {"flag", false},       {"ratio", 0.25},    {"none", none},        {"some", std::optional<int>(4)},
           {"names", names},      {"literal", "lit"}, {"nested", Fields{{"x", 1}}}, {"null", nullptr}};
  EXPECT_EQ(f["assetId"].kind(), Value::Kind::Text);
  EXPECT_EQ(f["view"].kind(), Value::Kind::Text);
  EXPECT_EQ(f["count"].kind(), Value::Kind::Uint);
  EXPECT_EQ(f["elapsedMs"].kind(), Value::Kind::Int);
  EXPECT_EQ(f["flag"].kind(), Value::Kind::Bool);
  EXPECT_EQ(f["ratio"].kind(), Value::Kind::Double);
  EXPECT_TRUE(f["none"].isNull());
  // An optional that holds something takes the kind of its content, so this equals a plain 4.
  EXPECT_EQ(f["some"], Value(4));
  EXPECT_EQ(f["names"], Value(List{"a", "b"}));
  EXPECT_EQ(f["literal"], Value(std::string("lit")));
  EXPECT_EQ(f["nested"].kind(), Value::Kind::Map);
  EXPECT_TRUE(f["null"].isNull());
}

TEST(DiagnosticsEvent, EncodesInFieldOrderAndReadsBack) {
  Event e{1, "abc", "2025-03-14T09:15:02Z", 7, "Cat<", "Name", Fields{{"z", 1}, {"a", List{true}}}};
  auto line = EncodeEvent(e);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line,
            "{\"formatVersion\":1,\"sessionId\":\"abc\",\"timestamp\":\"2025-03-14T09:15:02Z\",\"elapsedMs\":7,"
            "\"category\":\"Cat\\u003c\",\"name\":\"Name\",\"fields\":{\"a\":[true],\"z\":1}}");
  auto back = DecodeEvent(*line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  // An empty field map leaves the key out altogether instead of writing an empty object.
  e.Fields.clear();
  EXPECT_EQ(EncodeEvent(e)->find("fields"), std::string::npos);
}

// A null for a known key leaves that member at its default and an unknown key is skipped, but a
// wrong type fails the whole line.
TEST(DiagnosticsEvent, DecodingIsLenientOnlyWhereJSONIs) {
  auto e = DecodeEvent("{\"category\":\"A\",\"fields\":null,\"sessionId\":null,\"extra\":[1]}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Category, "A");
  EXPECT_TRUE(e->Fields.empty());
  for (const char* bad : {"", "not json", "[1]", "{\"formatVersion\":\"1\"}", "{\"elapsedMs\":1.5}",
                          "{\"elapsedMs\":18446744073709551615}", "{\"fields\":[1]}", "{\"name\":1}",
                          "{\"category\":\"A\"} trailing"}) {
    EXPECT_FALSE(DecodeEvent(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelvane::diagnostics
