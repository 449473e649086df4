/*
 * Checks how `json::from_json_str<Document>` decodes JSON text. Each test either pins the exact
 * error message, including its line and column, or checks the values that were decoded. The
 * helpers place one field value inside a one-pair document, so the value cases only spell out the
 * value text, and `at_value` turns a column counted within that value into the column of the whole
 * document. The tests cover, in order: the object and array forms of a document and its pairs, the
 * refusals for each tagged `FieldValue` variant, the decoded payloads, and the depth limit on
 * `json` payloads.
 */
#include "document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace kavori {
namespace {

// Turns any result into one string, "ok" or the parser's message, so that accepted and refused
// cases are compared the same way.
std::string outcome(std::string_view text) {
  auto d = json::from_json_str<Document>(text);
  return d ? "ok" : d.error().message;
}

// A failed decode is reported as a test failure that shows the parser's message. It still returns
// a default Document, so the caller goes on without dereferencing an empty result.
Document decode(std::string_view text) {
  auto d = json::from_json_str<Document>(text);
  EXPECT_TRUE(d.has_value()) << d.error().message;
  return d ? std::move(*d) : Document{};
}

// A document of one pair (0, value).
const std::string PREFIX = "{\"field_values\": [[0, ";
// For example, `{"u64": 1}` becomes `{"field_values": [[0, {"u64": 1}]]}`, with the value paired
// to field id 0.
std::string with_value(std::string_view value) { return PREFIX + std::string(value) + "]]}"; }
// `message` at `column` counted from the start of the value.
std::string at_value(std::string message, std::size_t column) {
  // PREFIX is 22 characters long, so a column of 10 inside the value is reported as column 32.
  // Columns are 1-based and point at the last character read, so a column of 0 means the input
  // ended right after PREFIX.
  return message + " at line 1 column " + std::to_string(PREFIX.size() + column);
}

// Requires exactly one pair. If there is none, it returns a default FieldValue so that an empty
// vector is never indexed.
FieldValue value_of(std::string_view value) {
  const Document d = decode(with_value(value));
  EXPECT_EQ(d.field_values.size(), 1u);
  return d.field_values.empty() ? FieldValue{} : d.field_values[0].second;
}

// A document is accepted either as an object with a `field_values` key or as an array of exactly
// one element, and each pair must be a two-element array.
TEST(Document, RecordAndPairForms) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The field id must be a u32, so 4294967295 is accepted and 4294967296 is refused. `-0` is read
  // as the float -0.0 and is refused as a float, not as a negative integer. For "array too long",
  // column 6 is the `[` where the second element starts.
  const Case cases[] = {
      {"object", "{\"field_values\": []}", "ok"},
      {"array", "[[]]", "ok"},
      {"empty object", "{}", "missing field `field_values` at line 1 column 2"},
      {"empty array", "[]",
       "invalid length 0, expected struct Document with 1 element at line 1 column 2"},
      {"array too long", "[[], []]", "trailing characters at line 1 column 6"},
      {"duplicate", "{\"field_values\": [], \"field_values\": []}",
       "duplicate field `field_values` at line 1 column 35"},
      {"null", "null", "invalid type: null, expected struct Document at line 1 column 4"},
      {"string", "\"x\"",
       "invalid type: string \"x\", expected struct Document at line 1 column 3"},
      {"pair as object", "{\"field_values\": [{\"0\": {\"text\": \"a\"}}]}",
       "invalid type: map, expected a tuple of size 2 at line 1 column 18"},
      {"pair as integer", "{\"field_values\": [5]}",
       "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 19"},
      {"pair empty", "{\"field_values\": [[]]}",
       "invalid length 0, expected a tuple of size 2 at line 1 column 20"},
      {"pair of one", "{\"field_values\": [[0]]}",
       "invalid length 1, expected a tuple of size 2 at line 1 column 21"},
      {"pair of three", "{\"field_values\": [[0, {\"text\": \"a\"}, 1]]}",
       "trailing characters at line 1 column 38"},
      {"field id max", "{\"field_values\": [[4294967295, {\"u64\": 1}]]}", "ok"},
      {"field id too large", "{\"field_values\": [[4294967296, {\"u64\": 1}]]}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {"field id negative", "{\"field_values\": [[-1, {\"u64\": 1}]]}",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {"field id fraction", "{\"field_values\": [[1.5, {\"u64\": 1}]]}",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 22"},
      {"field id minus zero", "{\"field_values\": [[-0, {\"u64\": 1}]]}",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 21"},
      {"list not an array", "{\"field_values\": {}}",
       "invalid type: map, expected a sequence at line 1 column 17"},
  };
  // SCOPED_TRACE names the failing case, since every case shares one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.input), c.expected);
  }

  // Two pairs with the same field id are both kept, in order, and the unknown top-level key
  // `extra` is skipped along with its object.
  const Document d = decode(
      "{\"field_values\": [[0, {\"text\": \"a\"}], [0, {\"text\": \"b\"}]], \"extra\": {\"x\": "
      "1}}");
  ASSERT_EQ(d.field_values.size(), 2u);
  EXPECT_EQ(d.field_values[0], (std::pair<Field, FieldValue>{0, FieldValue{std::string("a")}}));
  EXPECT_EQ(d.field_values[1], (std::pair<Field, FieldValue>{0, FieldValue{std::string("b")}}));
  // The array form with an empty list decodes equal to a default-constructed Document.
  EXPECT_EQ(decode("[[]]"), Document{});
}

// A FieldValue is an object with exactly one key, taken from eight lowercase variant names. A bare
// variant name is refused as a unit variant because each variant here needs a payload.
TEST(Document, FieldValueRefusals) {
  // The expected names in exactly the order the unknown-variant message lists them.
  const std::string eight =
      "one of `text`, `u64`, `i64`, `f64`, `bytes`, `sparse_vector`, `dense_vector`, `json`";
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  };
  // `sparse_vector` accepts an object or an `[indices, values]` array. Its two lists may differ in
  // length (two indices, one value) and unknown keys in the object form are ignored.
  // `dense_vector` accepts values beyond the f32 range. For the integer variants, `-0` and `1.0`
  // are refused as floats.
  const Case cases[] = {
      {"u64 max", "{\"u64\": 18446744073709551615}", "ok"},
      {"u64 negative", "{\"u64\": -1}", at_value("invalid value: integer `-1`, expected u64", 10)},
      {"u64 fraction", "{\"u64\": 1.0}",
       at_value("invalid type: floating point `1.0`, expected u64", 11)},
      {"u64 minus zero", "{\"u64\": -0}",
       at_value("invalid type: floating point `-0.0`, expected u64", 10)},
      {"i64 min", "{\"i64\": -9223372036854775808}", "ok"},
      {"i64 max + 1", "{\"i64\": 9223372036854775808}",
       at_value("invalid value: integer `9223372036854775808`, expected i64", 27)},
      {"i64 minus zero", "{\"i64\": -0}",
       at_value("invalid type: floating point `-0.0`, expected i64", 10)},
      {"f64 string", "{\"f64\": \"1\"}", at_value("invalid type: string \"1\", expected f64", 11)},
      {"bare text", "\"text\"",
       at_value("invalid type: unit variant, expected newtype variant", 6)},
      {"bare json", "\"json\"",
       at_value("invalid type: unit variant, expected newtype variant", 6)},
      {"bare sparse_vector", "\"sparse_vector\"",
       at_value("invalid type: unit variant, expected struct variant", 15)},
      {"bare unknown", "\"Text\"", at_value("unknown variant `Text`, expected " + eight, 6)},
      {"key in other case", "{\"Text\": \"a\"}",
       at_value("unknown variant `Text`, expected " + eight, 7)},
      {"two keys", "{\"text\": \"a\", \"u64\": 1}", at_value("expected value", 12)},
      {"empty object", "{}", at_value("expected value", 2)},
      {"key not a string", "{5: 1}",
       at_value("invalid type: integer `5`, expected variant identifier", 2)},
      {"no colon", "{\"text\" \"a\"}", at_value("expected `:`", 9)},
      {"number", "5", at_value("expected value", 1)},
      {"array", "[\"text\", \"a\"]", at_value("expected value", 1)},
      {"null", "null", at_value("expected value", 1)},
      {"true", "true", at_value("expected value", 1)},
      {"text not a string", "{\"text\": 1}",
       at_value("invalid type: integer `1`, expected a string", 10)},
      {"bytes", "{\"bytes\": [0, 255]}", "ok"},
      {"bytes too large", "{\"bytes\": [256]}",
       at_value("invalid value: integer `256`, expected u8", 14)},
      {"bytes negative", "{\"bytes\": [-1]}",
       at_value("invalid value: integer `-1`, expected u8", 13)},
      {"bytes as string", "{\"bytes\": \"ab\"}",
       at_value("invalid type: string \"ab\", expected a sequence", 14)},
      {"sparse object", "{\"sparse_vector\": {\"indices\": [1, 7], \"values\": [0.5]}}", "ok"},
      {"sparse array", "{\"sparse_vector\": [[1], [0.5]]}", "ok"},
      {"sparse missing indices", "{\"sparse_vector\": {\"values\": [0.5]}}",
       at_value("missing field `indices`", 35)},
      {"sparse empty", "{\"sparse_vector\": {}}", at_value("missing field `indices`", 20)},
      {"sparse missing values", "{\"sparse_vector\": {\"indices\": []}}",
       at_value("missing field `values`", 33)},
      {"sparse duplicate", "{\"sparse_vector\": {\"indices\": [], \"indices\": []}}",
       at_value("duplicate field `indices`", 43)},
      {"sparse array of one", "{\"sparse_vector\": [[1]]}",
       at_value("invalid length 1, expected struct variant FieldValue::SparseVector with 2 "
                "elements",
                23)},
      {"sparse array empty", "{\"sparse_vector\": []}",
       at_value("invalid length 0, expected struct variant FieldValue::SparseVector with 2 "
                "elements",
                20)},
      {"sparse array of three", "{\"sparse_vector\": [[], [], []]}",
       at_value("trailing characters", 28)},
      {"sparse integer", "{\"sparse_vector\": 5}",
       at_value("invalid type: integer `5`, expected struct variant FieldValue::SparseVector", 19)},
      {"sparse index fraction", "{\"sparse_vector\": [[1.5], []]}",
       at_value("invalid type: floating point `1.5`, expected u32", 23)},
      {"sparse extra key", "{\"sparse_vector\": {\"w\": [[]], \"indices\": [], \"values\": []}}",
       "ok"},
      {"dense", "{\"dense_vector\": [1, 0.1, 1e39, -1e39]}", "ok"},
      {"dense boolean", "{\"dense_vector\": [true]}",
       at_value("invalid type: boolean `true`, expected f32", 22)},
      {"json anything", "{\"json\": [{}, [], null, \"s\", -1, 2.5]}", "ok"},
      {"json number out of range", "{\"json\": 1e999}", at_value("number out of range", 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(with_value(c.value)), c.expected);
  }
  // Integers beyond 64 bits are floats: refused for the integer variants.
  for (std::string_view v :
       {"{\"u64\": 18446744073709551616}", "{\"i64\": -9223372036854775809}"}) {
    SCOPED_TRACE(std::string(v));
    // Only the start of the message is checked, so the way the float is rendered is left open;
    // `rfind(prefix, 0) == 0` is a starts-with test.
    const std::string got = outcome(with_value(v));
    EXPECT_EQ(got.rfind("invalid type: floating point `", 0), 0u) << got;
  }
  // Column 12 is the last character of `{"text": "a"`, after which the input ends before the
  // object is closed.
  EXPECT_EQ(outcome(PREFIX + "{\"text\": \"a\""), at_value("EOF while parsing an object", 12));
  // Column 0 yields column 22: the input ends right after PREFIX.
  EXPECT_EQ(outcome(PREFIX), at_value("EOF while parsing a value", 0));
}

// Checks the payloads that were decoded: escapes, integer extremes, the sign of zero,
// integer-to-float widening, whitespace in the array form, f32 overflow and the layout of `json`
// objects.
TEST(Document, FieldValuePayloads) {
  EXPECT_EQ(value_of("{\"text\": \"a\\u00e9\"}").value,
            (decltype(FieldValue::value){std::string("a\xc3\xa9")}));
  EXPECT_EQ(std::get<std::uint64_t>(value_of("{\"u64\": 18446744073709551615}").value),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<std::int64_t>(value_of("{\"i64\": -9223372036854775808}").value),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::get<std::int64_t>(value_of("{\"i64\": 9223372036854775807}").value),
            std::numeric_limits<std::int64_t>::max());
  // `-0` becomes negative zero for f64. signbit is needed because `== 0.0` alone cannot tell it
  // apart from positive zero.
  const double neg_zero = std::get<double>(value_of("{\"f64\": -0}").value);
  EXPECT_TRUE(neg_zero == 0.0 && std::signbit(neg_zero));
  // An integer literal is accepted for f64 and widened to 3.0.
  EXPECT_EQ(std::get<double>(value_of("{\"f64\": 3}").value), 3.0);
  EXPECT_EQ(std::get<FieldValue::Bytes>(value_of("{\"bytes\": [0, 255]}").value),
            (FieldValue::Bytes{0, 255}));
  EXPECT_EQ(std::get<FieldValue::SparseVector>(
                value_of("{\"sparse_vector\": {\"indices\": [1, 7], \"values\": [0.5]}}").value),
            (FieldValue::SparseVector{{1, 7}, {0.5f}}));
  // The array form tolerates whitespace around keys, brackets and commas.
  EXPECT_EQ(
      std::get<FieldValue::SparseVector>(value_of("{ \"sparse_vector\" : [ [1] , [0.5] ] }").value),
      (FieldValue::SparseVector{{1}, {0.5f}}));
  // 1e39 exceeds the largest f32 (about 3.4e38), so it is stored as infinity and -1e39 as
  // -infinity, rather than refused.
  const auto dense = std::get<FieldValue::DenseVector>(
      value_of("{\"dense_vector\": [1, 0.1, 1e39, -1e39]}").value);
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(dense, (FieldValue::DenseVector{1.0f, 0.1f, inf, -inf}));

  // Object members come out sorted by key. The duplicate `b` keeps only its last value, so the
  // three keys leave two members, `a` then `b`, with `b` equal to 2.
  const FieldValue json = value_of("{\"json\": {\"b\": 1, \"a\": [true, null], \"b\": 2}}");
  ASSERT_EQ(json.kind(), FieldValue::Kind::Json);
  const auto& obj = std::get<JsonValue>(json.value);
  ASSERT_EQ(obj.kind(), JsonValue::Kind::Object);
  const auto& members = std::get<JsonValue::Object>(obj.value);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[1].value, JsonValue{std::uint64_t{2}});

  struct NumCase {
    std::string_view value;
    JsonValue::Kind kind;
  };
  // A JSON number's kind follows its text: a non-negative integer is U64, a negative integer is
  // I64, and anything with a decimal point, as well as `-0`, is F64.
  const NumCase nums[] = {
      {"{\"json\": 18446744073709551615}", JsonValue::Kind::U64},
      {"{\"json\": -9223372036854775808}", JsonValue::Kind::I64},
      {"{\"json\": 9.0}", JsonValue::Kind::F64},
      {"{\"json\": -0}", JsonValue::Kind::F64},
  };
  for (const auto& c : nums) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(std::get<JsonValue>(value_of(c.value).value).kind(), c.kind);
  }
}

TEST(Document, JsonPayloadNesting) {
  // Document, list of pairs, pair and value object take four levels: 123 remain.
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // `{"json": ` is 9 characters. With 124 brackets the limit is hit at the 124th `[`, which is
  // column 9 + 124 of the value.
  EXPECT_EQ(outcome(with_value("{\"json\": " + nested(123) + "}")), "ok");
  EXPECT_EQ(outcome(with_value("{\"json\": " + nested(124) + "}")),
            at_value("recursion limit exceeded", 9 + 124));
  // Under a key the document does not have, depth does not count.
  EXPECT_EQ(outcome("{\"x\": " + nested(500) + ", \"field_values\": []}"), "ok");
}

}  // namespace
}  // namespace kavori
