/*
 * Checks the safety filter from the inside out: first single names, then names buried in nested
 * maps and lists, and last the exemption for boolean values.
 */
#include "diagnostics/safety.h"

#include <gtest/gtest.h>

namespace zelvane::diagnostics {
namespace {

// The pairs mark the border between the rules: "mediaBytes" is refused as a whole name while
// "mediaBytesRead" passes, and "key" is refused as an ending while "keys" passes.
TEST(DiagnosticsSafety, FieldNames) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"thumbnailUrl", false}, {"cacheKey", false},     {"Content", false},       {"subtitleContent", false},
      {"authTag", false},      {"key", false},          {"KEY", false},           {"mediaBytes", false},
      {"contentType", true},   {"keyboardLayout", true}, {"mediaBytesRead", true}, {"assetId", true},
      {"keys", true},          {"", true},              {"userPassword", false},  {"clientSecret", false},
      {"refreshTOKEN", false}, {"gcmNonce", false},     {"payloadSize", false},   {"privateBlobLen", false},
      {"recoveryFilePath", false}, {"cookieJar", false}, {"credentialId", false}, {"verifierHash", false},
      {"authorizationHeader", false}, {"bearerValue", false}, {"csrfField", false}, {"privateKeyPem", false},
      {"authTagLength", true}, {"subtitleContents", true},
  };
  // The name is printed on failure, since the loop would otherwise not tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(safeFieldName(c.name), c.safe) << c.name;
}

TEST(DiagnosticsSafety, NestedValuesAreLookedInto) {
  EXPECT_TRUE((safeMap({})));
  // Passes because names count and text values are not read, even one like "password=hunter2". The
  // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_TRUE((safeMap({{"note", "password=hunter2"}, {"n", nullptr}, {"items", List{1, "a", List{}}}})));
  EXPECT_FALSE((safeMap({{"device", Fields{{"sessionToken", "t"}}}})));
  // The refused name sits below a map, a list and two more maps.
  EXPECT_FALSE((safeMap({{"a", Fields{{"b", List{Fields{{"c", Fields{{"apiKey", 1}}}}}}}}})));
  EXPECT_FALSE((safeMap({{"items", List{1, NumberKeyMap{}}}})));
  // A map whose keys are not text is refused even when empty.
  EXPECT_FALSE((safeValue(NumberKeyMap{})));
  // Refused for the kind of its keys; the name "byIndex" is harmless.
  EXPECT_FALSE((safeMap({{"byIndex", NumberKeyMap{{1, "one"}}}})));
  EXPECT_TRUE((safeValue(Value(base::WallTime{}))));
}

// The exemption hangs on the value being a boolean itself. The text "false", a null, or a list or
// map of booleans under the same sort of name is refused.
TEST(DiagnosticsSafety, BooleanFieldsPassWhateverTheirName) {
  struct Case {
    const char* what;
    Fields fields;
    bool safe;
  } cases[] = {
      {"boolean payload flag", {{"mediaPayloadInspection", false}}, true},
      {"boolean payload flag set", {{"mediaPayloadInspection", true}}, true},
      {"boolean credential flag", {{"credentialPresent", true}}, true},
      {"boolean key flag", {{"hasKey", true}}, true},
      {"nested boolean", {{"reconciliation", Fields{{"mediaPayloadInspection", false}}}}, true},
      {"text payload", {{"mediaPayloadInspection", "false"}}, false},
      {"number payload", {{"payloadSize", 12}}, false},
      {"null payload", {{"payload", nullptr}}, false},
      {"text credential", {{"credentialId", "c1"}}, false},
      {"list of booleans", {{"payloadFlags", List{true, false}}}, false},
      {"map of booleans", {{"payload", Fields{{"seen", true}}}}, false},
      {"boolean beside a secret", {{"credentialPresent", true}, {"token", "t"}}, false},
      {"number-keyed map", {{"flags", NumberKeyMap{{1, true}}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeMap(c.fields), c.safe) << c.what;
}

}  // namespace
}  // namespace zelvane::diagnostics
