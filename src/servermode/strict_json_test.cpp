/*
 * Pins down what the strict reader accepts and which reason it gives for a refusal. The value and
 * refusal cases go through one helper, which reads a text into a small record and hands back the
 * reason, so an empty result means success. Base64, the fixed-size byte array and the nesting
 * limit are tested directly, as the record has no fields for them.
 */
#include "servermode/strict_json.h"

#include <gtest/gtest.h>

namespace zelvane::servermode {
namespace {

struct Record {
  std::string Name;
  std::uint8_t Small = 0;
  std::int64_t Signed = 0;
  std::uint64_t Big = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::string Inner;
};

// "" when the text reads, else why not.
std::string read(std::string_view text, Record& out) {
  StrictReader r(text);
  // End runs only once the object has been read, so trailing data is reported only for a text
  // whose object was good.
  const bool ok = r.Object([&](std::string_view k) {
    if (k == "name") return r.String(out.Name);
    if (k == "small") return r.Uint8(out.Small);
    if (k == "signed") return r.Int64(out.Signed);
    if (k == "big") return r.Uint64(out.Big);
    if (k == "flag") return r.Bool(out.Flag);
    if (k == "list") return r.Array([&] {
        // The slot is added before its value is read, so a refused element leaves an empty last
        // entry behind.
        out.List.emplace_back();
        return r.String(out.List.back());
      });
    if (k == "inner") return r.Object([&](std::string_view ik) { return ik == "v" && r.String(out.Inner); });
    return false;
  }) && r.End();
  return ok ? "" : r.Failure();
}

TEST(StrictJSON, ReadsValuesAndNullAsZero) {
  Record r;
  ASSERT_EQ(read(R"( {"name":"a\u00e9\ud83d\ude00\n\"","small":255,"signed":-9223372036854775808,)"
                 R"("big":18446744073709551615,"flag":true,"list":["x","y"],"inner":{"v":"w"}} )",
                 r),
            "");
  EXPECT_EQ(r.Name, "a\xc3\xa9\xf0\x9f\x98\x80\n\"");
  EXPECT_EQ(r.Small, 255);
  EXPECT_EQ(r.Signed, INT64_MIN);
  EXPECT_EQ(r.Big, UINT64_MAX);
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.List, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Inner, "w");
  Record z;
  // Set beforehand so that the checks below show null overwriting a value, not merely leaving it
  // alone.
  z.Name = "set";
  z.Flag = true;
  ASSERT_EQ(read(R"({"name":null,"small":null,"flag":null,"list":null,"inner":null})", z), "");
  EXPECT_EQ(z.Name, "");
  EXPECT_FALSE(z.Flag);
  EXPECT_EQ(read("null", z), "");
  // A lone surrogate reads as U+FFFD, as Go's decoder has it.
  ASSERT_EQ(read(R"({"name":"\ud800x"})", z), "");
  EXPECT_EQ(z.Name, "\xef\xbf\xbdx");
}

TEST(StrictJSON, RefusalTable) {
  // Each second entry need only be part of the reported reason. In 01 the number ends after the 0,
  // so the 1 stands where a comma or brace is due. The bytes ed a0 80 are a surrogate encoded
  // directly, which is refused although the escaped lone one is replaced.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"nope":1})", "unknown key \"nope\""},
      {R"({"inner":{"v":"a","w":1}})", "unknown key \"w\""},
      {R"({"name":"a","name":"b"})", "repeated key \"name\""},
      {R"({"name":1})", "expected a string"},
      {R"({"flag":"true"})", "expected a boolean"},
      {R"({"small":256})", "number out of range"},
      {R"({"small":-1})", "number out of range"},
      {R"({"big":18446744073709551616})", "number out of range"},
      {R"({"signed":9223372036854775808})", "number out of range"},
      {R"({"signed":1.5})", "not an integer"},
      {R"({"signed":1e3})", "not an integer"},
      {R"({"signed":01})", "expected ',' or '}'"},
      {R"({"name":"a"} {})", "data after the value"},
      {R"({"name":"a"},)", "data after the value"},
      {"{\"name\":\"a\x01\"}", "control character"},
      {"{\"name\":\"\xff\"}", "invalid UTF-8"},
      {"{\"name\":\"\xed\xa0\x80\"}", "invalid UTF-8"},
      {R"({"name":"\q"})", "invalid escape"},
      {R"({"list":["a",]})", "expected a string"},
      {R"({"name":"a")", "expected ',' or '}'"},
      {R"([])", "expected an object"},
      {"", "expected an object"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    Record r;
    EXPECT_NE(read(text, r).find(why), std::string::npos) << read(text, r);
  }
}

TEST(StrictJSON, Base64AndByteArrays) {
  // Lengths 0 to 6 cover every remainder modulo 3, hence no padding, two signs and one.
  for (const char* plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    SecretText t;
    AppendBase64(t, base::AsBytes(std::string_view(plain)));
    base::SecretBuffer back;
    ASSERT_TRUE(DecodeBase64(t.text(), back)) << t.text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), plain);
  }
  base::SecretBuffer out;
  EXPECT_FALSE(DecodeBase64("Zm9", out));
  EXPECT_FALSE(DecodeBase64("Zm9=v", out));
  // The letter h stands for 33, binary 100001, whose low four bits belong to no byte and must be
  // zero; the byte f encodes as Zg==.
  EXPECT_FALSE(DecodeBase64("Zh==", out)) << "non-canonical padding bits";
  EXPECT_FALSE(DecodeBase64("Zm9v\n", out));

  std::array<std::uint8_t, 32> a{};
  std::string list = "[";
  for (int i = 0; i < 32; ++i) list += (i ? "," : "") + std::to_string(i * 8);
  // Named strings, because the reader keeps only a view of its text; longer holds 33 elements.
  const std::string whole = list + "]", longer = list + ",0]";
  StrictReader ok(whole);
  ASSERT_TRUE(ok.ByteArray32(a) && ok.End());
  EXPECT_EQ(a[31], 248);
  StrictReader shortList("[1,2]");
  EXPECT_FALSE(shortList.ByteArray32(a));
  StrictReader tooBig(longer);
  EXPECT_FALSE(tooBig.ByteArray32(a));
}

TEST(StrictJSON, NestingIsBounded) {
  std::string deep(100, '[');
  StrictReader r(deep);
  // Captured by reference so that the function can call itself, one level per bracket.
  std::function<bool()> element = [&] { return r.Array(element); };
  EXPECT_FALSE(r.Array(element));
  EXPECT_NE(r.Failure().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace zelvane::servermode
