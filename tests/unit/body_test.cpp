/*
 * Checks the shell's body readers against fixed tables of cases. It covers the depth and
 * value-count scans that bound a JSON body before it is parsed, the JSON parser with its size,
 * depth and value limits and its refusal texts, the command-name reader, and the strict base64
 * decoder for byte bodies. Each test loops over rows of input and expected result, or over rows of
 * input and part of the expected reason, and streams the input into the failure message so a
 * failing row names itself. The boundary tests probe exactly at the header's limits and one past
 * them.
 */
#include "shell/body.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using zorva::shell::Json;
using zorva::shell::kMaxBodyBytes;
using zorva::shell::kMaxBodyDepth;
using zorva::shell::kMaxCommandNameBytes;

namespace {

// Builds `levels` openers followed by as many closers, so nested(3) is "[[[]]]" with depth 3. The
// result is valid JSON for any count, and levels 0 gives an empty string.
std::string nested(int levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

// {"a":{"a":...{"a":1}...}} with `levels` objects.
std::string nested_objects(int levels) {
  std::string text;
  // Each step opens one object and its key, so the innermost 1 sits at depth `levels`; for levels
  // 2 the text is {"a":{"a":1}}.
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  // All the objects close together at the end, one brace for each one opened.
  text += std::string(levels, '}');
  return text;
}

// A JSON string of exactly `bytes` bytes, quotes included.
std::string json_string_of(std::size_t bytes) {
  // Subtracts the two quote bytes, so json_string_of(5) is a quote, three x and a quote. `bytes`
  // must be at least 2, because below that the unsigned subtraction wraps to a huge length.
  return "\"" + std::string(bytes - 2, 'x') + "\"";
}

}  // namespace

// Each row is a text and the depth json_nesting_depth must report with kMaxBodyDepth as its limit.
// For "{\"a\":[1,{\"b\":[]}]}" the openers {, [, { and [ give 4. For "]]]][" the four closers stay
// at zero and the last [ gives 1. nested(300) reports limit + 1 and not 300.
TEST(BodyDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int depth;
  } cases[] = {
      {"1", 0},
      {"[]", 1},
      {"{\"a\":[1,{\"b\":[]}]}", 4},
      {"\"[[[[\"", 0},
      {"[\"]]]]\", [[\"{\"]]]", 3},
      {"[\"a\\\"[[[\"]", 1},     // an escaped quote does not end the string
      {"[\"a\\\\\", [[]]]", 3},  // an escaped backslash does, and the brackets after it count
      {"]]]][", 1},              // stray closers never go below zero
      {nested(300), kMaxBodyDepth + 1},  // stops once past the limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorva::shell::json_nesting_depth(c.text, kMaxBodyDepth), c.depth) << c.text;
  }
}

// Bodies that must parse to exactly the value given. The expected NUL string is built with an
// explicit length of 3, so the byte after the NUL is part of the comparison. The surrogate pair
// must become the four bytes of the expected string.
TEST(BodyParse, AcceptsValidBodiesWhole) {
  struct Case {
    std::string text;
    Json expected;
  } cases[] = {
      {"{}", Json::object()},
      {"{\"id\":3,\"data\":\"ls\\r\"}", Json{{"id", 3}, {"data", "ls\r"}}},
      // A NUL inside text is text like any other: it arrives, and the rest with it.
      {"{\"data\":\"a\\u0000b\"}", Json{{"data", std::string("a\0b", 3)}}},
      // A correct surrogate pair is one character.
      {"{\"t\":\"\\ud83d\\ude00\"}", Json{{"t", "\xF0\x9F\x98\x80"}}},
      {"{\"t\":\"ñ€\"}", Json{{"t", "ñ€"}}},
      {"  [1, 2.5, null, true]  ", Json::array({1, 2.5, nullptr, true})},
      {"\"just text\"", Json("just text")},
  };
  for (const auto& c : cases) {
    auto got = zorva::shell::parse_json_body(c.text);
    // ASSERT ends the test on the first refused row, so the dereference on the next line is
    // reached only for a parsed value.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(BodyParse, DepthAtTheLimitPassesAndOneMoreFails) {
  // Array nesting and object nesting at exactly kMaxBodyDepth must both pass, so the limit counts
  // both kinds of container alike.
  for (auto text : {nested(kMaxBodyDepth), nested_objects(kMaxBodyDepth)}) {
    auto got = zorva::shell::parse_json_body(text);
    EXPECT_TRUE(got) << got.error();
  }
  // The text spells out 256, so this comparison holds only while kMaxBodyDepth is 256.
  const std::string too_deep = "the body is nested deeper than the limit of 256 levels";
  // Every row yields this one depth message, whether it is 257 levels or hundreds of thousands
  // deep. None of them gets a syntax or end-of-input reason instead.
  for (auto text : {nested(kMaxBodyDepth + 1), nested_objects(kMaxBodyDepth + 1),
                    // The shape of the page that used to crash the application.
                    "{\"look\":" + nested(200000) + "}",
                    // Unclosed: refused for its depth before the parser sees the end.
                    std::string(100000, '[')}) {
    auto got = zorva::shell::parse_json_body(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), too_deep);
  }
}

// json_string_of(kMaxBodyBytes) is a body exactly at the byte limit. One byte more is refused, and
// the message carries the body length 16777217 and the limit 16777216.
TEST(BodyParse, SizeAtTheLimitPassesAndOneMoreFails) {
  auto at_limit = zorva::shell::parse_json_body(json_string_of(kMaxBodyBytes));
  ASSERT_TRUE(at_limit) << at_limit.error();
  // The parsed string holds the limit minus the two quote bytes.
  EXPECT_EQ(at_limit->get_ref<const std::string&>().size(), kMaxBodyBytes - 2);

  auto over = zorva::shell::parse_json_body(json_string_of(kMaxBodyBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the body is 16777217 bytes long, more than the limit of 16777216");
}

// Each refused body must carry a reason containing the given fragment. The rows cover lone high or
// low surrogate escapes, raw bytes that are not UTF-8, input that ends early, text after the
// value, a trailing comma, a number out of range, and a raw control byte inside a string.
TEST(BodyParse, RefusesWhatDoesNotDecodeWithAClearReason) {
  struct Case {
    std::string text;
    std::string reason_part;
  } cases[] = {
      // Lone surrogates: the text cannot become UTF-8, so the body is refused
      // instead of being replaced by something else.
      {"{\"id\":1,\"data\":\"a\\ud800b\"}",
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"{\"data\":\"\\udc00\"}", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"[\"\\ud800\"]", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      // Bytes that are not UTF-8.
      {"{\"data\":\"\xff\"}", "ill-formed UTF-8 byte"},
      {"{\"data\":\"\xed\xa0\x80\"}", "ill-formed UTF-8 byte"},  // an encoded surrogate
      {"", "unexpected end of input"},
      {"{\"a\":1", "unexpected end of input"},
      {"{\"a\":1}x", "syntax error"},
      {"[1,]", "syntax error"},
      {"1e999", "number overflow"},
      {"{\"a\":\"\x01\"}", "control character"},
  };
  for (const auto& c : cases) {
    auto got = zorva::shell::parse_json_body(c.text);
    ASSERT_FALSE(got) << c.text;
    // Matching only a fragment leaves the position part of the reason free to vary.
    EXPECT_NE(got.error().find(c.reason_part), std::string::npos)
        << c.text << " -> " << got.error();
    // The reason says where, never echoes the page's text back, and drops the
    // library's own tag.
    EXPECT_EQ(got.error().find("last read"), std::string::npos) << got.error();
    EXPECT_EQ(got.error().find("json.exception"), std::string::npos) << got.error();
  }
}

TEST(BodyParse, ACommandsBoundOnBytesAndValues) {
  const zorva::shell::ArgumentBound text_only{1024, 4}, small{16, 100};
  struct Case {
    std::string body;
    zorva::shell::ArgumentBound bound;
    std::string error;  // empty: parsed
  } cases[] = {
      {R"({"id":3,"data":"a,b,[c],{d}"})", text_only, ""},  // separators inside text do not count
      {R"({"id":3,"data":"x","extra":true})", text_only, ""},
      {R"({"id":3,"data":[0,0,0,0]})", text_only, "the body holds more than the limit of 4 values"},
      {R"({"a":{"b":{"c":{}}}})", text_only, "the body holds more than the limit of 4 values"},
      {"[" + std::string(2000, '1') + "]", text_only,
       "the body is 2002 bytes long, more than the limit of 1024"},
      {R"({"url":"http://x/"})", small, "the body is 19 bytes long, more than the limit of 16"},
      {R"({"url":"x"})", small, ""},
  };
  for (const auto& c : cases) {
    auto parsed = zorva::shell::parse_json_body(c.body, c.bound);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.body << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.body;
      EXPECT_EQ(parsed.error(), c.error) << c.body;
    }
  }
  // The count covers the container and each element, so one array plus three zeros gives 4.
  EXPECT_EQ(zorva::shell::json_value_count("[0,0,0]", 100), 4u);
  // With a limit of 10 the body with a million commas reports 11, which is limit + 1, and not a
  // million.
  EXPECT_EQ(zorva::shell::json_value_count("[" + std::string(1 << 20, ',') + "]", 10), 11u)
      << "the count stops at the limit";
  // Bytes obey the same bound on their decoded size.
  EXPECT_EQ(zorva::shell::decode_bytes_body("AAAAAAAAAAAAAAAAAAAAAAAA", small).error(),
            "the body is 18 bytes long, more than the limit of 16");
  EXPECT_TRUE(zorva::shell::decode_bytes_body("AAAAAAAAAAAAAAAAAAAA", small));
}

TEST(CommandName, IsReadWholeOrRefused) {
  struct Case {
    std::string json;
    std::string name;   // when accepted
    std::string error;  // when refused
  } cases[] = {
      {"\"zorva_term_list\"", "zorva_term_list", ""},
      {"\"window:start_dragging\"", "window:start_dragging", ""},
      {"\"zorva_term_list \"", "zorva_term_list ", ""},
      {"\"zorva_term_list\\u0000junk\"", "", "the name holds a NUL character"},
      {"\"\\u0000\"", "", "the name holds a NUL character"},
      {"\"zorva\\ud800\"", "", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"42", "", "the name is not text"},
      {"[\"zorva_term_list\"]", "", "the name is not text"},
      {"\"" + std::string(kMaxCommandNameBytes + 1, 'a') + "\"", "",
       "the name is longer than 1024 bytes"},
      {"\"" + std::string(kMaxCommandNameBytes * 7, 'a') + "\"", "",
       "the name is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto got = zorva::shell::parse_command_name(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.json << ": " << got.error();
      EXPECT_EQ(*got, c.name);
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.json << " -> " << got.error();
    }
  }
}

// Exactly kMaxCommandNameBytes bytes are accepted, the other side of the one-byte-over row above.
TEST(CommandName, AcceptsTheLongestName) {
  auto got = zorva::shell::parse_command_name("\"" + std::string(kMaxCommandNameBytes, 'a') + "\"");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), kMaxCommandNameBytes);
}

// The padding fixes the output length: "AA==" gives 1 byte, "AAE=" gives 2 and "AAEC" gives 3.
// "/+8A" shows the + and / alphabet. The refused rows cover a length not a multiple of 4, padding
// before the end, a newline or NUL inside, padding only, and nonzero bits under the padding, so
// each byte sequence has one accepted encoding.
TEST(BytesBody, DecodesStrictBase64Only) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes;  // when accepted
    std::string error;                // part of the reason when refused
  } cases[] = {
      {"", {}, ""},
      {"AA==", {0}, ""},
      {"AAE=", {0, 1}, ""},
      {"AAEC", {0, 1, 2}, ""},
      {"/+8A", {0xff, 0xef, 0}, ""},
      {"AAE", {}, "the length is not a multiple of 4"},
      {"AA=A", {}, "unexpected character at offset 2"},
      {"A\nE=", {}, "unexpected character at offset 1"},
      {std::string("AA\0=", 4), {}, "unexpected character at offset 2"},
      {"====", {}, "unexpected character at offset 0"},
      {"AB==", {}, "the padding bits are not zero"},  // would be "AA==" too
      {"AAF=", {}, "the padding bits are not zero"},
  };
  for (const auto& c : cases) {
    auto got = zorva::shell::decode_bytes_body(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(got->data, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.text << " -> " << got.error();
    }
  }
}

// kMaxBodyBytes / 3 * 4 characters decode to 16777215 bytes. "AA==" adds one byte to reach
// 16777216, the limit exactly. "AAA=" adds two, one byte over.
TEST(BytesBody, SizeAtTheLimitPassesAndOneMoreFails) {
  // 16 MiB is a multiple of 3 plus 1: the last group carries one byte.
  std::string at_limit(kMaxBodyBytes / 3 * 4, 'A');
  at_limit += "AA==";
  auto got = zorva::shell::decode_bytes_body(at_limit);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->data.size(), kMaxBodyBytes);

  std::string over(kMaxBodyBytes / 3 * 4, 'A');
  over += "AAA=";
  auto refused = zorva::shell::decode_bytes_body(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the body is 16777217 bytes long, more than the limit of 16777216");
}

// The command name is wrapped in backticks and the reason follows after a colon.
TEST(UnreadableArguments, NamesTheCommandAndTheReason) {
  EXPECT_EQ(zorva::shell::unreadable_arguments("zorva_term_input", "syntax error"),
            "the arguments of command `zorva_term_input` could not be read: syntax error");
}
