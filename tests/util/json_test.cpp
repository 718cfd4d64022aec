/*
 * Pins the exact text that dump writes and the values that parse_json accepts. One sample document
 * goes through three layouts, so a change to spacing, key order, numbers or escapes shows up as a
 * mismatch in a full expected string. Small inputs then cover layouts and bytes the sample lacks.
 * Parsing is checked against nlohmann's own parser, with dump as a second witness, and at the
 * nesting limit.
 */
#include "kestrix/util/json.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kestrix::util {
namespace {

using nlohmann::ordered_json;

// One document that touches every value kind, nesting, escapes and non-ASCII text.
ordered_json sample() {
  // Keys go in unsorted, here x before e, so insertion order and sorted order give different text
  // at both levels.
  ordered_json inner = ordered_json::object();
  inner["x"] = nullptr;
  inner["e"] = ordered_json::array();
  ordered_json a = ordered_json::object();
  a["\xC3\xA9"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";  // é, and an emoji beyond U+FFFF
  a["k"] = ordered_json::object();
  ordered_json d = ordered_json::object();
  d["b"] = ordered_json::array({1, 2.0, inner});
  d["a"] = a;
  // The slash stays bare in every layout. 0x01 is escaped in every layout, but 0x7f only while
  // ensure_ascii is on.
  d["c"] = "a/b\"\\\n\t\x01\x7f";
  // Standard JSON has no form for NaN or the infinities, and nlohmann's own dump writes null for
  // them; dump must write NaN, Infinity and -Infinity.
  d["n"] = std::numeric_limits<double>::quiet_NaN();
  d["i"] = std::numeric_limits<double>::infinity();
  d["m"] = -std::numeric_limits<double>::infinity();
  d["t"] = true;
  d["f"] = false;
  d["big"] = 1e16;
  d["s"] = 1e-5;
  d["u"] = std::numeric_limits<std::uint64_t>::max();
  d["neg"] = -5;
  return d;
}

TEST(JsonDump, DefaultIsOneLineInInsertionOrder) {
  EXPECT_EQ(dump(sample()),
            R"({"b": [1, 2.0, {"x": null, "e": []}], "a": {"\u00e9": "caf\u00e9 \ud83d\ude00", "k": {}}, )"
            R"("c": "a/b\"\\\n\t\u0001\u007f", "n": NaN, "i": Infinity, "m": -Infinity, "t": true, )"
            R"("f": false, "big": 1e+16, "s": 1e-05, "u": 18446744073709551615, "neg": -5})");
}

TEST(JsonDump, IndentTwoWithSortedKeys) {
  // Sorting reaches nested objects, so e comes before x, while array elements keep their order. A
  // key sorts before a longer one it begins, as b before big.
  EXPECT_EQ(dump(sample(), {.indent = 2, .sort_keys = true}),
            "{\n"
            "  \"a\": {\n"
            "    \"k\": {},\n"
            "    \"\\u00e9\": \"caf\\u00e9 \\ud83d\\ude00\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    {\n"
            "      \"e\": [],\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"big\": 1e+16,\n"
            "  \"c\": \"a/b\\\"\\\\\\n\\t\\u0001\\u007f\",\n"
            "  \"f\": false,\n"
            "  \"i\": Infinity,\n"
            "  \"m\": -Infinity,\n"
            "  \"n\": NaN,\n"
            "  \"neg\": -5,\n"
            "  \"s\": 1e-05,\n"
            "  \"t\": true,\n"
            "  \"u\": 18446744073709551615\n"
            "}");
}

TEST(JsonDump, CompactWithoutAsciiEscaping) {
  EXPECT_EQ(dump(sample(), {.ensure_ascii = false, .compact = true}),
            "{\"b\":[1,2.0,{\"x\":null,\"e\":[]}],\"a\":{\"\xC3\xA9\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\","
            "\"k\":{}},\"c\":\"a/b\\\"\\\\\\n\\t\\u0001\x7f\",\"n\":NaN,\"i\":Infinity,"
            "\"m\":-Infinity,\"t\":true,\"f\":false,\"big\":1e+16,\"s\":1e-05,"
            "\"u\":18446744073709551615,\"neg\":-5}");
}

// U+FFFF and the emoji tell code point order from UTF-16 order: the emoji's first UTF-16 unit is
// 0xD83D, which is below 0xFFFF and would put it first.
TEST(JsonDump, EdgeLayouts) {
  // An indent of 0 still breaks lines, just without leading spaces; empty containers stay closed
  // up on one line.
  EXPECT_EQ(dump(ordered_json::parse(R"({"a":[1,[]],"b":{}})"), {.indent = 0}),
            "{\n\"a\": [\n1,\n[]\n],\n\"b\": {}\n}");
  EXPECT_EQ(dump(ordered_json::array(), {.indent = 2}), "[]");
  EXPECT_EQ(dump(ordered_json::object()), "{}");
  // Keys sort by code point: upper case, lower case, then é, U+FFFF and the emoji.
  EXPECT_EQ(dump(ordered_json::parse(R"({"z":1,"Z":2,"é":3,"e":4,"😀":5,"\uffff":6})"),
                 {.sort_keys = true}),
            R"({"Z": 2, "e": 4, "z": 1, "\u00e9": 3, "\uffff": 6, "\ud83d\ude00": 5})");
  // The explicit length of 5 keeps the leading NUL, where a plain C string would end at once. ED
  // 9F BF is U+D7FF, the last code point before the surrogates.
  EXPECT_EQ(dump(ordered_json::array({std::string("\x00\x1f\xED\x9F\xBF", 5)})),
            R"(["\u0000\u001f\ud7ff"])");
  // A byte that is not UTF-8 prints as U+FFFD rather than producing invalid output.
  EXPECT_EQ(dump(ordered_json("a\xFF" "b")), R"("a\ufffdb")");
  EXPECT_EQ(dump(ordered_json(-0.0)), "-0.0");
}

TEST(JsonDump, RoundTripsThroughTheParser) {
  // sample() would not do here, as the parser rejects NaN. In the raw string each double backslash
  // is one JSON escape, so dump has to double it again.
  ordered_json d = ordered_json::parse(R"({"path": "C:\\Data\\NSE", "names": ["ÅB", "x"], "n": 1.5})");
  EXPECT_EQ(ordered_json::parse(dump(d, {.indent = 2})), d);
}

// Our parser gives what the library's own parser gives, member order included, for every
// kind of value; only how it finds repeated keys differs.
TEST(JsonParse, SameValueAndOrderAsTheLibrarysParser) {
  const char* texts[] = {
      R"({"b": 1, "a": [true, false, null, -5, 18446744073709551615, 1.5e-5, "x\u00e9\n"], "c": {"z": {}, "y": []}})",
      R"([{"k": 1}, {"k": 2, "j": {"deep": [[[]]]}}])",
      R"({"b": 1, "a": 2, "b": 3})",  // a repeated key keeps its first place and its last value
      R"("text")", "42", "null", "\xEF\xBB\xBF{\"bom\": 1}"};
  for (const char* t : texts) {
    const ordered_json want = ordered_json::parse(t);
    const ordered_json got = parse_json(t);
    EXPECT_EQ(got, want) << t;
    // Equality in nlohmann treats 1 and 1.0 as the same, so the dumped texts are compared too, to
    // catch a changed number type.
    EXPECT_EQ(dump(got), dump(want)) << t;
  }
  EXPECT_EQ(dump(parse_json(R"({"b": 1, "a": 2, "b": 3})")), R"({"b": 3, "a": 2})");

  // Keys count down from k19999 to k0 while values count up, so k5 first holds 19994. The repeat
  // at the end must overwrite it with -1 and leave the size at 20000.
  std::string big = "{";
  for (int i = 0; i < 20000; ++i) big += (i ? ", \"k" : "\"k") + std::to_string(19999 - i) + "\": " + std::to_string(i);
  big += ", \"k5\": -1}";
  const ordered_json many = parse_json(big);
  ASSERT_EQ(many.size(), 20000u);
  EXPECT_EQ(many.begin().key(), "k19999");
  EXPECT_EQ(many["k5"], -1);
}

TEST(JsonParse, NestingLimitAndInvalidText) {
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH)));
  EXPECT_THROW(parse_json(nested(MAX_JSON_DEPTH + 1)), nlohmann::json::parse_error);
  // Passing false turns the exception into a discarded value, for excess depth as well as for bad
  // syntax.
  EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH + 1), false).is_discarded());
  for (const char* bad : {"", "{", R"({"a": })", "[1,]", "{} x", R"({"a" 1})"}) {
    EXPECT_THROW(parse_json(bad), nlohmann::json::parse_error) << bad;
    EXPECT_TRUE(parse_json(bad, false).is_discarded()) << bad;
  }
}

}  // namespace
}  // namespace kestrix::util
