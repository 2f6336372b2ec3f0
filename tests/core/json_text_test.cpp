/*
 * Checks the JSON layer in both directions: outside text through parse_json_text into a Json
 * value, and values through to_reply_text on one line or to_file_text with indents. For repeated
 * keys Json::parse serves as the measure, with both results compared as reply text so that key
 * order counts too. The last cases cover parts that are not plain values: finished text carried
 * inside a value, and placeholders whose writers live in a LaterReplyParts list and run when the
 * reply is written with that list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/JsonText.h"
#include "core/ReplyText.h"
#include "support/CollidingKeys.h"

using quillon::Json;

TEST(JsonText, FileFormIsIndentedByFour) {
  Json value = {{"a", 1}};
  EXPECT_EQ(quillon::to_file_text(value), "{\n    \"a\": 1\n}");
}

struct TextCase {
  const char* name;
  Json value;
  const char* reply;
};

TEST(JsonText, ReplyFormTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The reals are written with the fewest digits that read back to the same value, and whole ones
  // keep .0; 1e15 is still written out while 1e16 takes an exponent. NaN and the infinities become
  // bare words, which strict JSON does not know.
  const TextCase cases[] = {
      {"integer", Json(8000), "8000"},
      {"negative integer", Json(-3), "-3"},
      {"whole real keeps point", Json(20.0), "20.0"},
      {"small real exponent", Json(1e-05), "1e-05"},
      {"large real exponent", Json(1e16), "1e+16"},
      {"largest fixed", Json(1e15), "1000000000000000.0"},
      {"shortest round trip", Json(0.1), "0.1"},
      {"third", Json(1.0 / 3), "0.3333333333333333"},
      {"negative zero", Json(-0.0), "-0.0"},
      {"tiny", Json(5e-324), "5e-324"},
      {"nan", Json(nan), "NaN"},
      {"infinity", Json(inf), "Infinity"},
      {"minus infinity", Json(-inf), "-Infinity"},
      {"booleans and null", Json::array({true, false, nullptr}), "[true, false, null]"},
      {"unit with superscript", Json("m/s\u00b2"), "\"m/s\\u00b2\""},
      {"beyond BMP as surrogates", Json("\xF0\x9F\x98\x80"), "\"\\ud83d\\ude00\""},
      {"slash unescaped, quotes escaped", Json("a/b \"q\" \\"), "\"a/b \\\"q\\\" \\\\\""},
      {"control characters", Json("\n\t\x01\x7f"), "\"\\n\\t\\u0001\\u007f\""},
      {"invalid utf8 replaced", Json(std::string("a\xFF" "b")), "\"a\\ufffdb\""},
      {"empty containers", Json::parse(R"({"e":{},"f":[]})"), "{\"e\": {}, \"f\": []}"},
      {"order kept and separators", Json::parse(R"({"z":1,"a":[1,2.5,{"b":null}]})"),
       "{\"z\": 1, \"a\": [1, 2.5, {\"b\": null}]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillon::to_reply_text(c.value), c.reply) << c.name;
  }
}

TEST(JsonText, FileFormNestsAndEscapes) {
  Json value = Json::parse(R"({"a":[1,{}],"u":"\u00e9","e":[],"o":{"k":2.0}})");
  // Empty containers stay on one line at any depth, while filled ones put each entry on its own
  // line, four spaces further in per level.
  EXPECT_EQ(quillon::to_file_text(value),
            "{\n"
            "    \"a\": [\n"
            "        1,\n"
            "        {}\n"
            "    ],\n"
            "    \"u\": \"\\u00e9\",\n"
            "    \"e\": [],\n"
            "    \"o\": {\n"
            "        \"k\": 2.0\n"
            "    }\n"
            "}");
  EXPECT_EQ(quillon::to_file_text(Json::object()), "{}");
}

TEST(JsonText, ReplyTextReadsBackToSameValue) {
  Json value = Json::parse(R"({"x":0.30000000000000004,"y":123456789012345680.0,"s":"\u00b2"})");
  EXPECT_EQ(Json::parse(quillon::to_reply_text(value)), value);
}

TEST(JsonText, EqualityByValue) {
  struct Case {
    Json a, b;
    bool equal;
  };
  // Numbers compare by value across types, and true and false count as 1 and 0, but a string does
  // not equal a number. Key order in a map is ignored, order in a list is not. The 64-bit row
  // guards against a wrapped conversion, where 18446744073709551615 cast to signed would be -1.
  const Case cases[] = {
      {8000, 8000.0, true},
      {true, 1, true},
      {false, 0.0, true},
      {8000, "8000", false},
      {nullptr, 0, false},
      {Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1.0})"), true},
      {Json::parse("[1,2]"), Json::parse("[2,1]"), false},
      {Json::parse("[1]"), 1, false},
      {Json(std::numeric_limits<double>::quiet_NaN()), Json(std::numeric_limits<double>::quiet_NaN()), false},
      {Json(std::uint64_t{18446744073709551615ull}), Json(-1), false},
      {Json(0.5), Json(0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillon::json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(quillon::json_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(JsonText, Truth) {
  for (const Json& falsy : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(quillon::json_truthy(falsy)) << falsy.dump();
  }
  // Emptiness decides for strings and containers, not what is in them, so "0" and a list or map
  // holding only a zero are true.
  for (const Json& truthy : {Json(true), Json(-1), Json(0.1), Json("0"), Json::array({0}), Json::parse(R"({"a":0})")}) {
    EXPECT_TRUE(quillon::json_truthy(truthy)) << truthy.dump();
  }
}

namespace quillon {
namespace {

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every byte of a literal, NUL bytes included.
template <std::size_t N>
std::string all_bytes(const char (&text)[N]) {
  // N counts the closing NUL, hence N - 1. Building from the pointer alone would stop at the first
  // NUL and lose the rest.
  return std::string(text, N - 1);
}

TEST(JsonText, OutsideTextIsReadWithANestingBoundAndEveryFailureIsAReadError) {
  // Inside {"a": the object is level 1, so the 64th bracket is level 65. Six characters come
  // before the brackets, which puts it at byte 6 + 64 = 70, and reading must stop there, not after
  // 70000 levels.
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // nullptr: read
  } cases[] = {
      {"64 levels", std::string(64, '[') + std::string(64, ']'), nullptr},
      {"65 levels", std::string(65, '[') + std::string(65, ']'), "at byte 65: nesting deeper than 64 levels"},
      {"deep inside an object", R"({"a": )" + deep + "}", "at byte 70: nesting deeper than 64 levels"},
      {"brackets inside strings do not count", R"({"a": ")" + std::string(200, '[') + R"(\"["})", nullptr},
      {"number beyond a double", R"({"a": 1e999})", "number out of range"},
      {"negative number beyond a double", "[-621e308]", "number out of range"},
      {"syntax", R"({"password": "hunter2)", "at byte 22: syntax error"},
      {"65,536 objects and lists", "[" + repeated("[], ", 65534) + "{}]", nullptr},
      {"65,537 objects and lists", "[" + repeated("[], ", 65535) + "{}]",
       "at byte 262142: more than 65536 objects and lists"},
      {"brackets inside strings are no lists", "[" + repeated(R"("[{", )", 100000) + "0]", nullptr},
      // A NUL byte ends no text early: one reading of every body.
      {"NUL between two requests", all_bytes("{\"Request\": \"getResults\"}\0{\"Request\": \"eraseDisk\"}"),
       "at byte 26: syntax error"},
      {"NUL before nesting past the bound", all_bytes("1\0") + std::string(65, '['), "at byte 2: syntax error"},
      {"NUL at the end", all_bytes("[1]\0"), "at byte 4: syntax error"},
      {"raw NUL inside a string", all_bytes("[\"a\0b\"]"), "at byte 4: syntax error"},
      {"NUL behind a backslash", all_bytes("[\"a\\\0\"]"), "at byte 5: syntax error"},
      {"escaped NUL inside a string", R"(["a\u0000b"])", nullptr},
  };
  // Positions count bytes from 1. In the row past the count, one outer list, 65535 inner ones and
  // the final map make 65537, and that map opens at byte 1 + 65535 x 4 + 1 = 262142. In the row
  // with two requests the first is 25 bytes long, so the NUL is byte 26.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.error) {
      EXPECT_NO_THROW(parse_json_text(c.text));
      continue;
    }
    // Caught by hand and not with EXPECT_THROW, because both the message and pastBound have to be
    // checked. Another exception type passes this handler and fails the test.
    try {
      parse_json_text(c.text);
      ADD_FAILURE() << "read";
    } catch (const JsonReadError& e) {
      EXPECT_STREQ(e.what(), c.error);
      // Only nesting and the count of objects and lists are bounds.
      EXPECT_EQ(e.pastBound, std::string_view(c.error).find("syntax") == std::string_view::npos &&
                                 std::string_view(c.error).find("range") == std::string_view::npos);
    }
  }
  EXPECT_EQ(parse_json_text(R"(["a\u0000b"])")[0].get<std::string>(), std::string("a\0b", 3));
}

// Repeated keys mean what the library's own reading makes of them: the first
// place, the last value, at any size of the object.
TEST(JsonText, RepeatedKeysKeepTheirFirstPlaceAndTheirLastValue) {
  std::string many = "{";
  for (int i = 0; i < 3000; ++i) many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Three of the 3000 keys are repeated at the end, k0 and k2999 being the first and last places,
  // so settling must reach back over the whole object.
  const std::string manyRepeated = many + R"("k7": "again", "k2999": [1], "k0": {"n": 1}})";
  struct Case {
    const char* label;
    std::string text;
  } cases[] = {
      {"two of five", R"({"a": 1, "b": 2, "a": 3, "c": 4, "b": 5})"},
      {"three times", R"({"a": 1, "a": 2, "a": 3})"},
      {"objects replaced whole", R"({"a": {"x": 1}, "b": 0, "a": {"y": 2}})"},
      {"nested maps settled on their own", R"([{"a": 1, "a": 2}, {"a": {"b": 1, "b": {"c": 1, "c": 2}}}])"},
      {"none repeated", many + R"("end": 0})"},
      {"repeated in a large object", manyRepeated},
      {"the empty key", R"({"": 1, "x": 2, "": 3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_reply_text(parse_json_text(c.text)), to_reply_text(Json::parse(c.text)));
  }
  // Keys built to share one std::hash value mean the same.
  const auto colliding = test::colliding_keys(300);
  ASSERT_TRUE(colliding);
  std::string hostile = "{";
  for (std::size_t i = 0; i < colliding->size(); ++i) hostile += "\"" + (*colliding)[i] + "\": " + std::to_string(i) + ", ";
  // Starts at index 0, so that key appears three times: with 0, then "again", then "last". Key 7
  // is repeated and key 8 is not, which the checks below rely on.
  for (std::size_t i = 0; i < colliding->size(); i += 7) hostile += "\"" + (*colliding)[i] + "\": \"again\", ";
  hostile += "\"" + colliding->front() + "\": \"last\"}";
  const Json settled = parse_json_text(hostile);
  EXPECT_EQ(to_reply_text(settled), to_reply_text(Json::parse(hostile)));
  ASSERT_EQ(settled.size(), colliding->size());
  EXPECT_EQ(settled.begin().key(), colliding->front());
  EXPECT_EQ(settled.begin().value(), "last");
  EXPECT_EQ(settled[(*colliding)[7]], "again");
  EXPECT_EQ(settled[(*colliding)[8]], 8);

  const Json large = parse_json_text(manyRepeated);
  EXPECT_EQ(large.size(), 3000u);
  EXPECT_EQ(large.begin().key(), "k0");
  EXPECT_EQ(large["k0"], Json::parse(R"({"n": 1})"));
  EXPECT_EQ(large["k7"], "again");
}

TEST(JsonText, AMapOfManyKeysKeepsItsOrderAndReadsBackToTheSameText) {
  std::string text = "{";
  // Keys go in falling order, so a container that sorts would be found out, and the spacing is
  // that of the reply form, so the text is also the expected output. The object has 100000 keys
  // yet counts as one container, far below the bound of 65536.
  for (int i = 99999; i >= 0; --i) text += "\"k" + std::to_string(i) + (i ? "\": 1, " : "\": 1}");
  const Json value = parse_json_text(text);
  ASSERT_EQ(value.size(), 100000u);
  EXPECT_EQ(value.begin().key(), "k99999");
  EXPECT_EQ(to_reply_text(value), text);
  EXPECT_TRUE(json_equal(value, parse_json_text(text)));
}

TEST(JsonText, WritersRefuseValuesNestedPastTheirBoundInsteadOfOverflowing) {
  Json value = Json::array();
  Json* inner = &value;
  // inner moves to the list just added, so each pass adds one level below the last. With the outer
  // list, limit + 10 passes give a depth of limit + 11.
  for (std::size_t i = 0; i < kJsonWalkDepthLimit + 10; ++i) {
    inner->push_back(Json::array());
    inner = &(*inner)[0];
  }
  EXPECT_EQ(json_depth(value), kJsonWalkDepthLimit + 11);
  // A value built in memory has not passed the nesting bound of parse_json_text, so the writers
  // need a bound of their own.
  EXPECT_THROW(to_reply_text(value), std::length_error);
  EXPECT_THROW(to_file_text(value), std::length_error);
  EXPECT_EQ(json_depth(Json(5)), 0u);
  // Depth counts the containers on the longest path, an empty one included: map, list, map, list
  // is 4.
  EXPECT_EQ(json_depth(Json::parse(R"({"a": [1, {"b": []}]})")), 4u);
}

}  // namespace
}  // namespace quillon

TEST(JsonText, PrewrittenPartsAreCopiedIntoTheReplyAndReadBackElsewhere) {
  const std::string part = R"([{"name": "LAeq", "values": [40.5, null, 41], "unit": "dB"}])";
  Json reply = {{"Request", "getResultsHistory"}, {"Response", Json::array({{{"serial", "S1"}}})}, {"Status", "ok"}};
  // The part goes into the reply byte for byte, so its text must already have the spacing of the
  // reply form.
  reply["Response"][0]["results"] = quillon::prewritten_json(part);
  EXPECT_TRUE(quillon::is_prewritten(reply["Response"][0]["results"]));
  EXPECT_FALSE(quillon::is_prewritten(Json::binary({1, 2, 3})));
  const std::string written = quillon::to_reply_text(reply);
  EXPECT_EQ(written, R"({"Request": "getResultsHistory", "Response": [{"serial": "S1", "results": )" + part +
                         R"(}], "Status": "ok"})");
  const Json expanded = quillon::expanded_json(reply);
  EXPECT_EQ(expanded, Json::parse(written));
  // The file form indents, so the part cannot be copied as it stands; the result must match that
  // of the expanded value.
  EXPECT_EQ(quillon::to_file_text(reply), quillon::to_file_text(expanded));
  std::string appended = "[";
  quillon::append_reply_text(appended, reply["Response"][0]);
  EXPECT_EQ(appended, "[" + quillon::to_reply_text(expanded["Response"][0]));
  // A binary value of any other kind stays what it was: null.
  EXPECT_EQ(quillon::to_reply_text(Json::binary({1, 2, 3})), "null");
}

TEST(JsonText, LaterPartsAreWrittenInPlaceWhenTheReplyIsWritten) {
  quillon::LaterReplyParts parts;
  int writes = 0;
  Json reply = {{"Request", "getResultsHistory"}, {"Status", "ok"}};
  // add keeps the writer and gives back a placeholder. The lambda refers to writes, so writes must
  // live until the last use of parts.
  reply["Response"] = parts.add([&](std::string& out) {
    ++writes;
    out += R"([{"serial": "S1", "values": [1.5, null]}])";
  });
  reply["Echo"] = Json{{"Request", "getResultsHistory"}};
  EXPECT_EQ(writes, 0);  // nothing is written before the reply is
  std::string written;
  quillon::append_reply_text(written, reply, parts);
  EXPECT_EQ(written, R"({"Request": "getResultsHistory", "Status": "ok", "Response": [{"serial": "S1", )"
                     R"("values": [1.5, null]}], "Echo": {"Request": "getResultsHistory"}})");
  // Read before expanded_json is called, so the count covers the one append alone.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(quillon::expanded_json(reply, parts), Json::parse(written));
  // A writer given no parts, and the masking copy of a log line, show null.
  EXPECT_EQ(quillon::to_reply_text(reply["Response"]), "null");
  // A placeholder of another list of parts names no writer there.
  quillon::LaterReplyParts other;
  std::string elsewhere;
  quillon::append_reply_text(elsewhere, reply["Response"], other);
  EXPECT_EQ(elsewhere, "null");
}
