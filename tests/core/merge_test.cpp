/*
 * Checks deep_merge and deep_diff_deepest on tables of JSON texts, which J parses just before each
 * call. Merge results are compared as dumped text, because the order of entries is part of what a
 * merge promises. The table of diffs is compared by value instead. One test runs both functions in
 * a row on colliding keys: the merged value becomes the new side of the diff.
 */
#include <gtest/gtest.h>

#include "core/ConfigMerge.h"
#include "support/CollidingKeys.h"

using quillon::Json;

namespace {
Json J(const char* text) { return Json::parse(text); }
}  // namespace

// Two objects merge key by key at every depth; for any other pair b's value replaces a's whole. So
// null overwrites instead of deleting, and [1, 2] with [3] gives [3]. A key already in a keeps its
// place: tcpPort stays ahead of darkMode although b lists darkMode first.
TEST(DeepMerge, WorkedTable) {
  struct Case {
    const char *a, *b, *result;
  };
  const Case cases[] = {
      {R"({"tcpPort": 8000, "wsPort": 8001})", R"({"wsPort": 9001})", R"({"tcpPort": 8000, "wsPort": 9001})"},
      {R"({"tcpPort": 8000})", R"({"darkMode": true, "tcpPort": 8080})", R"({"tcpPort": 8080, "darkMode": true})"},
      {R"({"mqtt": {"port": 1883, "ssl": false}})", R"({"mqtt": {"ssl": true}})",
       R"({"mqtt": {"port": 1883, "ssl": true}})"},
      {R"({"mqtt": {"port": 1883}})", R"({"mqtt": null})", R"({"mqtt": null})"},
      {R"({"mqtt": {"port": 1883}})", R"({"mqtt": 5})", R"({"mqtt": 5})"},
      {R"({"mqtt": 5})", R"({"mqtt": {"port": 1883}})", R"({"mqtt": {"port": 1883}})"},
      {R"({"devices": [1, 2]})", R"({"devices": [3]})", R"({"devices": [3]})"},
      {R"({"tcpPort": 8000})", R"({})", R"({"tcpPort": 8000})"},
      {R"({})", R"({"x": {"y": 1}})", R"({"x": {"y": 1}})"},
      {R"({"a": {"b": {"c": 1, "d": 2}, "z": 0}})", R"({"a": {"n": 5, "b": {"e": 3, "c": 9}}})",
       R"({"a": {"b": {"c": 9, "d": 2, "e": 3}, "z": 0, "n": 5}})"},
  };
  for (const auto& c : cases) {
    Json got = quillon::deep_merge(J(c.a), J(c.b));
    // Same entries in the same order: compare the texts.
    EXPECT_EQ(got.dump(), J(c.result).dump()) << c.a << " + " << c.b;
  }
}

// "m" exists only in a and "n" only in b, so each push_back writes into a subtree that was carried
// over from one input. Had the merge kept a reference to it, that input would change too.
TEST(DeepMerge, ResultSharesNothing) {
  Json a = J(R"({"m": {"l": [1]}, "k": 1})");
  Json b = J(R"({"n": {"x": [2]}})");
  Json merged = quillon::deep_merge(a, b);
  merged["m"]["l"].push_back(9);
  merged["n"]["x"].push_back(9);
  EXPECT_EQ(a, J(R"({"m": {"l": [1]}, "k": 1})"));
  EXPECT_EQ(b, J(R"({"n": {"x": [2]}})"));
}

// Keys built to share one std::hash value merge and differ as any others:
// a's order, then the keys new in b; b's values win.
TEST(DeepMerge, KeysThatShareOneStdHashValueMergeAsAnyOthers) {
  const auto keys = quillon::test::colliding_keys(600);
  // A fatal check, because keys is dereferenced from here on.
  ASSERT_TRUE(keys);
  Json a = Json::object(), b = Json::object(), expected = Json::object(), diff = Json::object();
  for (int i = 0; i < 400; ++i) a[(*keys)[i]] = i;
  // Keys 200 to 399 are in both maps and get a plain number; keys from 400 are new in b and get an
  // object, so the diff has to descend into them.
  auto newer = [](int i) { return i < 400 ? Json(-i) : Json{{"n", -i}}; };
  for (int i = 200; i < 600; ++i) b[(*keys)[i]] = newer(i);
  for (int i = 0; i < 600; ++i) expected[(*keys)[i]] = i < 200 ? Json(i) : newer(i);
  // Keys below 200 are unchanged and leave no entry. Key 250 gives old 250 and new -250; key 450
  // gives the same pair under "n", with old null.
  for (int i = 200; i < 600; ++i) {
    diff[(*keys)[i]] = i < 400 ? Json{{"old", i}, {"new", -i}} : Json{{"n", {{"old", nullptr}, {"new", -i}}}};
  }
  const Json merged = quillon::deep_merge(a, b);
  EXPECT_EQ(merged.dump(), expected.dump());
  EXPECT_EQ(quillon::deep_diff_deepest(a, merged).dump(), diff.dump());
}

// Objects are compared by key and arrays by index, and a missing side counts as null, so a key
// added with the value null is no change. Equal objects leave {}, while equal scalars and arrays
// of equal scalars leave null. When an object meets a scalar, only the object's leaves are listed:
// the 5 that replaces mqtt does not appear.
TEST(DeepDiff, WorkedTable) {
  struct Case {
    const char *old_value, *new_value, *diff;
  };
  const Case cases[] = {
      {R"({"tcpPort": 8000, "wsPort": 8001})", R"({"tcpPort": 8080, "wsPort": 8001})",
       R"({"tcpPort": {"old": 8000, "new": 8080}})"},
      {R"({"app": {"mqtt": {"port": 1883, "ssl": false}}})", R"({"app": {"mqtt": {"port": 8883, "ssl": false}}})",
       R"({"app": {"mqtt": {"port": {"old": 1883, "new": 8883}}}})"},
      {R"({"app": {"tcpPort": 8000, "mqtt": {"port": 1883}}, "ui": {}})",
       R"({"app": {"tcpPort": 8000, "mqtt": {"port": 1883}}, "ui": {}})", R"({"app": {"mqtt": {}}, "ui": {}})"},
      {R"({"app": {}})", R"({"app": {"darkMode": false}})", R"({"app": {"darkMode": {"old": null, "new": false}}})"},
      {R"({"app": {}})", R"({"app": {"darkMode": null}})", R"({"app": {}})"},
      {R"({"mqtt": {"port": 1883}})", R"({"mqtt": 5})", R"({"mqtt": {"port": {"old": 1883, "new": null}}})"},
      {R"({"mqtt": 5})", R"({"mqtt": {"port": 1883}})", R"({"mqtt": {"port": {"old": null, "new": 1883}}})"},
      {R"({"app": 1})", "null", R"({"app": {"old": 1, "new": null}})"},
      {"null", "{}", "{}"},
      {"[1, 2]", "[1, 3, 2]", R"([null, {"old": 2, "new": 3}, {"old": null, "new": 2}])"},
      {"[1, 2]", "[1, 2]", "null"},
      {"[]", "[]", "null"},
      {R"([{"port": 1883}])", R"([{"port": 1883}])", "[{}]"},
      {"[1]", "1", R"({"old": [1], "new": 1})"},
      {"[1]", R"({"port": 1883})", R"({"port": {"old": null, "new": 1883}})"},
      {"8000", "8080", R"({"old": 8000, "new": 8080})"},
      {"8000", "8000.0", "null"},
      {"true", "1", "null"},
      {"8000", "\"8000\"", R"({"old": 8000, "new": "8000"})"},
      {"[1, 2, 3]", "[1]", R"([null, {"old": 2, "new": null}, {"old": 3, "new": null}])"},
  };
  for (const auto& c : cases) {
    Json got = quillon::deep_diff_deepest(J(c.old_value), J(c.new_value));
    // Map entries stand in no fixed order: compare as values.
    EXPECT_EQ(got, J(c.diff)) << c.old_value << " -> " << c.new_value;
    if (got.is_object() && got.contains("old")) {
      EXPECT_EQ(got.begin().key(), "old");  // a leaf difference holds "old" then "new"
    }
  }
}
