/*
 * Checks that identity survives the trip from Identify, Errorf or Wrapf through Describe, and that
 * messages survive the trip through JSON. One identified error, ErrLocked, is shared as the base
 * for the wrapping checks. The lookup test runs against the real message table, so changing the
 * texts it names there breaks it.
 */
#include "localisation/localisation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvane::localisation {
namespace {

const base::Error ErrLocked =
    Identify(base::NewError("library: profile is locked"), "errors.manage_media.library_profile_is_locked");

// An empty error has no message at all, an identified one has its key, and a plain wrapper around
// it has text only.
TEST(Localisation, DescribeReadsOnlyTheOutermostIdentity) {
  EXPECT_FALSE(Describe(base::Error()).has_value());

  auto m = Describe(ErrLocked);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text, "library: profile is locked");
  EXPECT_EQ(m->Key, "errors.manage_media.library_profile_is_locked");
  EXPECT_TRUE(m->Parameters.empty());
  EXPECT_EQ(nlohmann::ordered_json(*m).dump(),
            R"({"text":"library: profile is locked","key":"errors.manage_media.library_profile_is_locked"})");
  // The parameters are given as b, a but come out as a, b, because ParameterMap is a sorted map.
  Message full{"t", "k", {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(nlohmann::ordered_json(full).dump(), R"({"text":"t","key":"k","parameters":{"a":"1","b":"2"}})");

  base::Error wrapped = base::Errorf("open: %w", ErrLocked);
  auto w = Describe(wrapped);
  EXPECT_EQ(w->Text, "open: library: profile is locked");
  EXPECT_TRUE(w->Key.empty());
  EXPECT_TRUE(w->Parameters.empty());
  EXPECT_EQ(nlohmann::ordered_json(*w).dump(), R"({"text":"open: library: profile is locked"})");
  // Describe hides the inner key, yet the inner error itself stays reachable through the chain.
  EXPECT_TRUE(base::Is(wrapped, ErrLocked));
}

TEST(Localisation, ErrorfNamesParametersByIndex) {
  base::Error cause = base::NewError("short read");
  base::Error e = Wrapf("errors.internal_backend.secureblob_generate_nonce_w", "secureblob: generate nonce: %w", cause);
  EXPECT_EQ(e.Text(), "secureblob: generate nonce: short read");
  auto m = Describe(e);
  EXPECT_EQ(m->Key, "errors.internal_backend.secureblob_generate_nonce_w");
  EXPECT_EQ(m->Parameters, (ParameterMap{{"err", "short read"}}));
  EXPECT_TRUE(base::Is(e, cause));

  // Two names but one format: the text still uses both values, while "second" gets no parameter.
  base::Error two = Errorf("k", "%s and %d", {"first", "second"}, {"%v"}, {"a", 2});
  EXPECT_EQ(two.Text(), "a and 2");
  EXPECT_EQ(Describe(two)->Parameters, (ParameterMap{{"first", "a"}}));

  // Both values go to the name "x", so the later one remains, with the quotes that %q adds.
  base::Error twice = Errorf("k", "%s %s", {"x", "x"}, {"%v", "%q"}, {"a", "b"});
  EXPECT_EQ(Describe(twice)->Parameters, (ParameterMap{{"x", "\"b\""}}));
  EXPECT_FALSE(Identify(base::Error(), "k"));
}

TEST(Localisation, IdentifyCopiesTheCallersMap) {
  ParameterMap params{{"name", "a"}};
  base::Error e = Identify(base::NewError("x"), "k", params);
  // Changing the map after the call shows that the error holds its own copy. The same map, now
  // "changed", then feeds Presentation, and clearing it must not empty that message either.
  params["name"] = "changed";
  EXPECT_EQ(Describe(e)->Parameters.at("name"), "a");
  Message p = Presentation("recovery.instruction.x", params);
  params.clear();
  EXPECT_EQ(p.Parameters.at("name"), "changed");
  EXPECT_TRUE(p.Text.empty());
  EXPECT_EQ(Generated("k", "Marker 1").Text, "Marker 1");
}

TEST(Localisation, BuiltInTable) {
  EXPECT_EQ(Text("recovery.heading.save_your_zelvane_recovery_file"), "Save your Zelvane recovery file");
  EXPECT_EQ(Text("backend.export_developer_diagnostics.status_message.json_lines_diagnostics"), "JSON Lines diagnostics");
  EXPECT_EQ(Text("no.such.key"), "[no.such.key]");
}

TEST(Localisation, MessageJsonRoundTrip) {
  Message m{"t", "k", {{"a", "1"}}};
  auto back = MessageFromJSON(nlohmann::json::parse(nlohmann::ordered_json(m).dump()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  // The number 3 is of the wrong type for text and must be refused, whereas the null document on
  // the next check is accepted as an empty message.
  EXPECT_FALSE(MessageFromJSON(nlohmann::json{{"text", 3}}).ok());
  EXPECT_EQ(*MessageFromJSON(nlohmann::json(nullptr)), Message{});
  auto nullParam = MessageFromJSON(nlohmann::json::parse(R"({"text":"t","parameters":{"a":null}})"));
  ASSERT_TRUE(nullParam.ok());
  EXPECT_EQ(nullParam->Parameters.at("a"), "");
}

}  // namespace
}  // namespace zelvane::localisation
