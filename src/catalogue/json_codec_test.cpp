/*
 * Exercises the JSON codec from both ends: the exact bytes a Writer emits, the values a Reader
 * takes or refuses, and what survives a trip through both. Failure is collected rather than
 * returned by each call: a Writer reports a bad value from Encode, a Reader from status. The tests
 * therefore make their calls first and look at the outcome afterwards. The last two tests cover
 * very deep values and the base64 helpers.
 */
#include "catalogue/json_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "catalogue/errors.h"

namespace zelvane::catalogue::json {
namespace {

// Comparing the whole text pins down key order, escaping and the left-out keys together; the four
// Omit calls must leave no trace in it.
TEST(JsonCodec, WritesKeysInOrderAsGoDoes) {
  Writer w;
  w.Uint("version", 1);
  w.Name("path", "/media/<films>&");
  w.TextOmit("empty", "");
  w.BoolOmit("off", false);
  w.UintOmit("zero", 0);
  w.NameListOmit("none", {});
  // The first three bytes give 3q2+, the single byte left over gives 7w and two padding signs.
  w.Bytes("blob", base::Bytes{0xde, 0xad, 0xbe, 0xef});
  w.Fixed("digest", std::array<std::uint8_t, 3>{0, 127, 255});
  w.Text("label", "bad\xff");
  w.Int("neg", -5);
  Writer nested;
  nested.Bool("yes", true);
  w.Object("nested", std::move(nested));
  // The parameters are given as b, a and must come out as a, b, since Go writes map keys sorted.
  w.Message("note", localisation::Message{"Text", "k.key", {{"b", "2"}, {"a", "1"}}});
  auto text = w.Encode();
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text,
            "{\"version\":1,\"path\":\"/media/\\u003cfilms\\u003e\\u0026\",\"blob\":\"3q2+7w==\","
            "\"digest\":[0,127,255],\"label\":\"bad\\ufffd\",\"neg\":-5,\"nested\":{\"yes\":true},"
            "\"note\":{\"text\":\"Text\",\"key\":\"k.key\",\"parameters\":{\"a\":\"1\",\"b\":\"2\"}}}");
}

TEST(JsonCodec, NamesThatAreNotUTF8AreRefused) {
  for (int which = 0; which < 3; ++which) {
    Writer w;
    w.Uint("version", 1);
    // The byte c3 opens a two-byte sequence, but the bracket after it is no continuation byte.
    if (which == 0) w.Name("path", "/media/\xc3(");
    if (which == 1) w.NameList("tags", {"ok", "\xff"});
    if (which == 2) {
      Writer nested;
      // These bytes would spell the surrogate U+D800, which UTF-8 forbids. The bad name sits in
      // the nested writer, so its failure has to reach the outer Encode.
      nested.NameOmit("id", "\xed\xa0\x80");
      w.Object("inner", std::move(nested));
    }
    auto text = w.Encode();
    ASSERT_FALSE(text.ok()) << which;
    EXPECT_TRUE(base::Is(text.error(), ErrInvalidRecord));
  }
  Writer nan;
  nan.Float("zoom", 0.0 / 0.0);
  EXPECT_TRUE(base::Is(nan.Encode().error(), ErrInvalidRecord));
}

TEST(JsonCodec, ReadsNullAndAbsentAsZeroAndIgnoresUnknownKeys) {
  auto r = Reader::Parse(
      R"({"version":null,"path":"p","unknown":{"x":[1,2]},"blob":null,"digest":null,"list":null,"obj":null})");
  ASSERT_TRUE(r.ok());
  // version and missing start with values other than zero, so a read that leaves its target alone
  // can be told from one that stores zero.
  std::uint16_t version = 9;
  std::string path, missing = "keep";
  base::Bytes blob{1};
  std::array<std::uint8_t, 2> digest{7, 7};
  std::vector<std::string> list{"x"};
  r->Uint("version", version);
  r->Text("path", path);
  r->Text("missing", missing);
  r->Bytes("blob", blob);
  r->Fixed("digest", digest);
  r->TextList("list", list);
  EXPECT_FALSE(r->Object("obj").has_value());
  EXPECT_TRUE(r->status().ok());
  EXPECT_EQ(path, "p");
  // null leaves the field as it was: a fresh record's zero value.
  EXPECT_EQ(version, 9);
  EXPECT_EQ(missing, "keep");
}

TEST(JsonCodec, WrongTypesAndRangesAreInvalidRecords) {
  // Each record parses but holds one value its read must refuse. 65536 is one past uint16, 1.0 and
  // 1e2 are not written as integers, and 9223372036854775808 is one past int64.
  struct Case {
    const char* json;
    int field;  // which read to try
  } cases[] = {
      {R"({"v":"1"})", 0},      {R"({"v":65536})", 0},   {R"({"v":-1})", 0},       {R"({"v":1.0})", 0},
      {R"({"v":1e2})", 0},      {R"({"s":5})", 1},       {R"({"b":"3q2+7w"})", 2}, {R"({"b":"3q2+7w=!"})", 2},
      {R"({"b":[1]})", 2},      {R"({"d":[1,2,3]})", 3}, {R"({"d":[1,256]})", 3},  {R"({"d":"AAE="})", 3},
      {R"({"t":"yes"})", 4},    {R"({"o":[]})", 5},      {R"({"l":["a",1]})", 6},  {R"({"i":9223372036854775808})", 7},
  };
  for (const auto& c : cases) {
    auto r = Reader::Parse(c.json);
    ASSERT_TRUE(r.ok()) << c.json;
    std::uint16_t v = 0;
    std::string s;
    base::Bytes b;
    std::array<std::uint8_t, 2> d{};
    bool t = false;
    std::vector<std::string> l;
    std::int64_t i = 0;
    switch (c.field) {
      case 0: r->Uint("v", v); break;
      case 1: r->Text("s", s); break;
      case 2: r->Bytes("b", b); break;
      case 3: r->Fixed("d", d); break;
      case 4: r->Bool("t", t); break;
      case 5: (void)r->Object("o"); break;
      case 6: r->TextList("l", l); break;
      case 7: r->Int("i", i); break;
    }
    EXPECT_TRUE(base::Is(r->status().error(), ErrInvalidRecord)) << c.json;
  }
  // A null element of a fixed array is its zero value, like any null.
  auto withNull = Reader::Parse(R"({"d":[null,7]})");
  ASSERT_TRUE(withNull.ok());
  std::array<std::uint8_t, 2> nd{5, 5};
  withNull->Fixed("d", nd);
  EXPECT_TRUE(withNull->status().ok());
  EXPECT_EQ(nd, (std::array<std::uint8_t, 2>{0, 7}));
  // Some of these are complete JSON of another kind, others are no complete JSON at all; both fail
  // in Parse, before there is a Reader to ask.
  for (const char* notObject : {"[1,2]", "\"x\"", "{", "", "null"}) {
    EXPECT_TRUE(base::Is(Reader::Parse(notObject).error(), ErrInvalidRecord)) << notObject;
  }
}

TEST(JsonCodec, RoundTrip) {
  Writer w;
  w.Bytes("b", base::Bytes{1, 2});
  w.Fixed("d", std::array<std::uint8_t, 2>{9, 8});
  w.Int("i", -9000000000);
  // The largest uint64 fits neither int64 nor, exactly, a double, so a codec passing it through
  // either would return another number.
  w.Uint("u", 18446744073709551615ull);
  w.Float("f", 1.5);
  w.Raw("raw", R"({"z":1,"a":[true]})");
  std::vector<Writer> items(2);
  items[0].Int("offset", 1);
  items[1].Int("offset", 2);
  w.ObjectList("items", std::move(items));
  auto text = w.Encode();
  ASSERT_TRUE(text.ok());
  auto r = Reader::Parse(*text);
  ASSERT_TRUE(r.ok());
  base::Bytes b;
  std::array<std::uint8_t, 2> d{};
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string raw;
  r->Bytes("b", b);
  r->Fixed("d", d);
  r->Int("i", i);
  r->Uint("u", u);
  r->Float("f", f);
  r->Raw("raw", raw);
  auto list = r->ObjectList("items");
  ASSERT_EQ(list.size(), 2u);
  std::int64_t second = 0;
  list[1].Int("offset", second);
  EXPECT_TRUE(r->status().ok());
  EXPECT_EQ(b, (base::Bytes{1, 2}));
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{9, 8}));
  EXPECT_EQ(i, -9000000000);
  EXPECT_EQ(u, 18446744073709551615ull);
  EXPECT_EQ(f, 1.5);
  // z still comes before a: an embedded value keeps its own key order.
  EXPECT_EQ(raw, R"({"z":1,"a":[true]})");
  EXPECT_EQ(second, 2);
}

// Reading and writing a record wipes its strings on the way out; a record
// nested a million levels deep once overflowed the stack doing so.
TEST(JsonCodec, DeeplyNestedValuesAreWipedWithoutOverflow) {
  constexpr std::size_t kDepth = 1'000'000;
  // The string in the innermost array gives the wipe something to reach at full depth.
  const std::string deep = std::string(kDepth, '[') + "\"s\"" + std::string(kDepth, ']');
  {
    auto r = Reader::Parse("{\"version\":3,\"unknown\":" + deep + "}");
    ASSERT_TRUE(r.ok());
    std::uint16_t version = 0;
    r->Uint("version", version);
    EXPECT_EQ(version, 3);
    EXPECT_TRUE(r->status().ok());
  }
  Writer w;
  // Nothing is encoded: what counts is that the writer can be destroyed with the deep value
  // inside.
  w.Raw("payload", deep);
}

TEST(JsonCodec, Base64) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(base::AsBytes(c.in)), c.out);
    auto back = Base64Decode(c.out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(base::AsString(*back), c.in);
  }
  EXPECT_FALSE(Base64Decode("Zg").ok());
  // The digit h is 100001 in binary. Only its top two bits belong to the byte, so the low four
  // must be zero, as they are in g.
  EXPECT_FALSE(Base64Decode("Zh==").ok());  // bits after the last byte
  // One digit carries six bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("Z===").ok());
  EXPECT_FALSE(Base64Decode("Zg==Zg==").ok());
}

}  // namespace
}  // namespace zelvane::catalogue::json
