/*
 * Compares whole encoded documents with the expected text, so key order, escapes and number forms
 * are checked together, and confirms that values JSON cannot hold are refused.
 */
#include "base/gojson.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvane::base {
namespace {

TEST(GoJSON, EncodesAsGo) {
  nlohmann::json j;
  // Set first but expected last, since this container sorts its keys.
  j["z"] = 1;
  j["a"] = "<a&b>\u2028\u2029\"\\\n\t\x01";
  // 1e20 and 1e21 lie on either side of the switch to exponent form.
  j["f"] = {1.0, 0.5, 1e21, 1e-7, 123456789.0, -0.0, 1e20};
  j["u"] = std::numeric_limits<std::uint64_t>::max();
  j["n"] = nullptr;
  j["b"] = true;
  auto got = EncodeGoJSON(j);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "{\"a\":\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\\\"\\\\\\n\\t\\u0001\",\"b\":true,"
            "\"f\":[1,0.5,1e+21,1e-7,123456789,-0,100000000000000000000],\"n\":null,"
            "\"u\":18446744073709551615,\"z\":1}");
}

TEST(GoJSON, OrderedKeepsFieldOrderAndRefusesNaN) {
  nlohmann::ordered_json o;
  o["version"] = 1;
  o["alpha"] = "x\xff";
  auto got = EncodeGoJSON(o);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "{\"version\":1,\"alpha\":\"x\\ufffd\"}");
  nlohmann::json bad = {{"x", std::nan("")}};
  EXPECT_FALSE(EncodeGoJSON(bad).ok());
  // This builds a one-element array, so the error has to come up through the recursion.
  nlohmann::json inf = {std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(EncodeGoJSON(inf).ok());
}

}  // namespace
}  // namespace zelvane::base
