// The JSON reader's rules, messages and positions, on small records declared here and on the
// generic readers (scalars, lists, maps, enumerations, JsonValue).

#include "json/reader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "document.h"
#include "json/record.h"

namespace kavori {
namespace {

// A record with one field of each presence.
struct Rec {
  std::uint32_t a = 0;           // required
  std::optional<std::string> b;  // optional
  bool c = true;                 // defaulted
  // The defaulted comparison lets whole records be checked with EXPECT_EQ.
  bool operator==(const Rec&) const = default;
};

// A record holding any JSON value, to count nesting levels.
struct Holder {
  JsonValue v;
};

// The text names in EnumDesc differ from these enumerator spellings, so a read goes by EnumDesc
// alone, and "RaBitQ" is refused.
enum class Three : std::uint8_t { RaBitQ, IvfRaBitQ, ScaNN };
enum class Two : std::uint8_t { U16, U32 };
enum class One : std::uint8_t { Only };

}  // namespace

namespace json {
template <>
struct RecordDesc<Rec> {
  // name is the struct name shown in messages such as "expected struct Rec with 3 elements".
  static constexpr std::string_view name = "Rec";
  // The field order here is the element order of the array form: a, then b, then c.
  static constexpr auto fields = std::tuple{
      field("a", &Rec::a),
      field("b", &Rec::b, Presence::Optional),
      field("c", &Rec::c, Presence::Defaulted),
  };
};
template <>
struct RecordDesc<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{field("v", &Holder::v)};
};
template <>
struct EnumDesc<Three> {
  // The i-th name maps to the i-th enumerator, as reading "ivf_ra_bit_q" into IvfRaBitQ shows.
  static constexpr std::array<std::string_view, 3> names = {"ra_bit_q", "ivf_ra_bit_q", "sca_n_n"};
};
template <>
struct EnumDesc<Two> {
  static constexpr std::array<std::string_view, 2> names = {"U16", "U32"};
};
template <>
struct EnumDesc<One> {
  // With a single name, the unknown-variant message lists just that name.
  static constexpr std::array<std::string_view, 1> names = {"only"};
};
}  // namespace json

namespace {

using json::Reader;

// Views the text's bytes without copying, so the text must outlive the Reader built on it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads `text` whole with codec C: "ok" or the error's full message.
template <class C>
std::string outcome(std::string_view text, typename C::value_type* out = nullptr) {
  // finish runs only after a successful read and rejects anything but whitespace after the value,
  // which is how "1 2" gives trailing characters.
  Reader r(bytes_of(text));
  typename C::value_type v{};
  if (!C::read(r, v) || !r.finish()) return r.take_error().message;
  // The read value reaches out only on success, so a failed read leaves the caller's variable as
  // it was.
  if (out != nullptr) *out = std::move(v);
  return "ok";
}

// A one-argument wrapper: outcome's defaulted second parameter keeps its address from fitting the
// std::string (*)(std::string_view) pointers in the case tables.
template <class C>
std::string check(std::string_view text) {
  return outcome<C>(text);
}

template <class T>
std::string outcome_of(std::string_view text) {
  return outcome<json::DefaultCodec<T>>(text);
}

// expected is compared whole, so any change to a message's wording or position fails the row.
struct Case {
  const char* name;
  std::string_view input;
  const char* expected;  // "ok" or the whole message
};

template <class C>
void run_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.input));
    EXPECT_EQ(outcome<C>(c.input), c.expected);
  }
}

using AnyValue = json::JsonValueCodec;

TEST(JsonReader, SyntaxMessagesAndPositions) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"eof in list", "[1", "EOF while parsing a list at line 1 column 2"},
      {"eof after [", "[", "EOF while parsing a list at line 1 column 1"},
      {"eof after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"eof in object", "{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"eof after {", "{", "EOF while parsing an object at line 1 column 1"},
      {"eof after key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"eof after object comma", "{\"a\": 1,", "EOF while parsing a value at line 1 column 8"},
      {"eof in string", "\"ab", "EOF while parsing a string at line 1 column 3"},
      {"eof after backslash", "\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"eof in hex escape", "\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"no colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"no comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"no comma in object", "{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"literal cut", "tru", "EOF while parsing a value at line 1 column 3"},
      {"literal misspelt", "trux", "expected ident at line 1 column 4"},
      {"null misspelt", "nall", "expected ident at line 1 column 2"},
      {"false misspelt", "[fals]", "expected ident at line 1 column 6"},
      {"no value", "x", "expected value at line 1 column 1"},
      {"closing bracket", "]", "expected value at line 1 column 1"},
      {"comma first", "[,1]", "expected value at line 1 column 2"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"bad escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"minus alone", "-", "invalid number at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"dot letter", "1.x", "invalid number at line 1 column 3"},
      {"dot exponent", "1.e5", "invalid number at line 1 column 3"},
      {"dot in list", "[1.]", "invalid number at line 1 column 4"},
      {"dot at end", "1.", "invalid number at line 1 column 2"},
      {"exponent at end", "1e", "invalid number at line 1 column 2"},
      {"exponent letter", "1ex", "invalid number at line 1 column 3"},
      {"exponent sign only", "[1e+]", "invalid number at line 1 column 5"},
      {"out of range", "1e400", "number out of range at line 1 column 5"},
      {"out of range negative", "[-1e400]", "number out of range at line 1 column 7"},
      {"long mantissa out of range", "1234567890123456789012e300",
       "number out of range at line 1 column 26"},
      {"bad utf-8", "\"a\xff b\"", "invalid unicode code point at line 1 column 6"},
      {"bad utf-8 before an escape", "\"\xc3\\n\"",
       "invalid unicode code point at line 1 column 5"},
      {"control character", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"NUL in string", "\"a\0\""sv,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"key not a string", "{1: 2}", "key must be a string at line 1 column 2"},
      {"later key not a string", "{\"a\": 1, 2: 3}", "key must be a string at line 1 column 10"},
      {"lone trailing surrogate", "\"\\uDC00\"",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading then non-trailing", "\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading then leading", "\"\\uD800\\uD800\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading then quote", "\"\\uD800\"", "unexpected end of hex escape at line 1 column 7"},
      {"leading then other escape", "\"\\uD800\\n\"",
       "unexpected end of hex escape at line 1 column 7"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"trailing value", "1 2", "trailing characters at line 1 column 3"},
      {"trailing letters", "{} x", "trailing characters at line 1 column 4"},
      {"trailing NUL", "[]\0"sv, "trailing characters at line 1 column 3"},
      {"form feed is no whitespace", "{}\f", "trailing characters at line 1 column 3"},
      {"trailing comment", "{}/*x*/", "trailing characters at line 1 column 3"},
      {"byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"leading comment", "// c\n{}", "expected value at line 1 column 1"},
      {"line and column", "{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"column counts bytes", "[\"\xc3\xa9\", x]", "expected value at line 1 column 8"},
      {"all whitespace kinds", " \t\r\n[ 1 ,\t2\r\n] \n", "ok"},
      {"surrogate pair", "\"\\uD83D\\uDE00\"", "ok"},
  };
  // JsonValueCodec accepts any JSON value, so only syntax errors can arise here.
  run_cases<AnyValue>(cases);
}

TEST(JsonReader, StringsDecode) {
  struct StrCase {
    const char* name;
    std::string_view input;
    std::string_view decoded;
  };
  const StrCase cases[] = {
      {"plain", "\"abc\"", "abc"},
      {"empty", "\"\"", ""},
      {"simple escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"two-byte escape", "\"\\u00e9\"", "\xc3\xa9"},
      {"three-byte escape", "\"\\u20AC\"", "\xe2\x82\xac"},
      {"NUL escape", "\"a\\u0000b\"", std::string_view("a\0b", 3)},
      {"surrogate pair", "\"\\uD83D\\uDE00\"", "\xf0\x9f\x98\x80"},
      {"raw multi-byte", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"long plain", "\"abcdefghijklmnopqrstuvwxyz0123456789\"",
       "abcdefghijklmnopqrstuvwxyz0123456789"},
      {"escape after long run", "\"abcdefghijklmnop\\nq\"", "abcdefghijklmnop\nq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(outcome<json::StringCodec>(c.input, &out), "ok");
    EXPECT_EQ(out, c.decoded);
  }
  // Invalid UTF-8 of every kind is refused past the closing quote.
  const std::string_view bad[] = {
      "\"\xc0\x80\"",          // overlong NUL
      "\"\xe0\x80\xaf\"",      // overlong three-byte
      "\"\xed\xa0\x80\"",      // encoded surrogate
      "\"\xf4\x90\x80\x80\"",  // beyond U+10FFFF
      "\"\xe2\x82\"",          // cut sequence
      "\"\x80\"",              // lone continuation byte
      "\"\xf8\x88\x80\x80\"",  // five-byte lead
  };
  for (auto b : bad) {
    SCOPED_TRACE(std::string(b));
    // Each bad text ends with its closing quote, so b.size() is that quote's column, for example 3
    // for the lone continuation byte.
    EXPECT_EQ(outcome<json::StringCodec>(b),
              "invalid unicode code point at line 1 column " + std::to_string(b.size()));
  }
}

// A missing required field is reported at the closing brace ("{}" gives column 2). A known key
// given twice fails even with null or equal values. The column falls on the second key's closing
// quote, or on whitespace passed after it (13 in the spaced case). Unknown keys may repeat. Keys
// match after unescaping and with exact case, so "A" is skipped as unknown.
TEST(JsonReader, RecordRules) {
  // In the array form, elements follow declaration order, and only the trailing defaulted field
  // may be left off: [1, null] passes, [1] fails. An element past the third reads as trailing
  // characters, and a comma before ] is a trailing comma even in a short list. Type errors for a
  // list or map point just before its opening bracket (column 6 in {"a": [1]}); those for scalars
  // point at the value's last byte.
  const Case cases[] = {
      {"object", "{\"a\": 1}", "ok"},
      {"object in any order", "{\"b\": \"x\", \"c\": false, \"a\": 2}", "ok"},
      {"missing required", "{\"b\": null}", "missing field `a` at line 1 column 11"},
      {"empty object", "{}", "missing field `a` at line 1 column 2"},
      {"duplicate", "{\"a\": 1, \"a\": 2}", "duplicate field `a` at line 1 column 12"},
      {"duplicate, whitespace after key", "{\"a\": 1, \"a\" : 2}",
       "duplicate field `a` at line 1 column 13"},
      {"duplicate after null", "{\"b\": null, \"b\": \"x\", \"a\": 1}",
       "duplicate field `b` at line 1 column 15"},
      {"duplicate of equal values", "{\"c\": true, \"c\": true}",
       "duplicate field `c` at line 1 column 15"},
      {"unknown keys repeat", "{\"a\": 1, \"z\": [1, {\"y\": 2}], \"z\": 3}", "ok"},
      {"escaped key matches", "{\"\\u0061\": 5}", "ok"},
      {"case differs: skipped", "{\"A\": 5}", "missing field `a` at line 1 column 8"},
      {"array form", "[1, \"x\", false]", "ok"},
      {"array form, default left off", "[1, null]", "ok"},
      {"array form, optional left off", "[1]",
       "invalid length 1, expected struct Rec with 3 elements at line 1 column 3"},
      {"array form empty", "[]",
       "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {"array form too long", "[1, null, true, 4]", "trailing characters at line 1 column 17"},
      {"array form trailing comma", "[1, null, true,]", "trailing comma at line 1 column 16"},
      {"array form trailing comma, short", "[1, null,]", "trailing comma at line 1 column 10"},
      {"array form cut", "[1, null, true", "EOF while parsing a list at line 1 column 14"},
      {"array form no comma", "[1, null true]", "expected `,` or `]` at line 1 column 10"},
      {"array form comma then eof", "[1, null, true,", "trailing characters at line 1 column 15"},
      {"null", "null", "invalid type: null, expected struct Rec at line 1 column 4"},
      {"string", "\"s\\\"q\"",
       "invalid type: string \"s\\\"q\", expected struct Rec at line 1 column 6"},
      {"integer", " 5", "invalid type: integer `5`, expected struct Rec at line 1 column 2"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct Rec at line 1 column 4"},
      {"float", "1.5",
       "invalid type: floating point `1.5`, expected struct Rec at line 1 column 3"},
      {"no value", "?", "expected value at line 1 column 1"},
      {"sequence for a scalar", "{\"a\": [1]}",
       "invalid type: sequence, expected u32 at line 1 column 6"},
      {"map for a scalar", "{\"a\": {}}", "invalid type: map, expected u32 at line 1 column 6"},
      {"string for an integer", "{\"a\": \"1\"}",
       "invalid type: string \"1\", expected u32 at line 1 column 9"},
      {"null for a defaulted bool", "{\"a\": 1, \"c\": null}",
       "invalid type: null, expected a boolean at line 1 column 18"},
      {"integer for an optional string", "{\"a\": 1, \"b\": 7}",
       "invalid type: integer `7`, expected a string at line 1 column 15"},
      {"optional misspelt null", "{\"a\": 1, \"b\": nul}", "expected ident at line 1 column 18"},
      {"optional cut null", "[1, nu", "EOF while parsing a value at line 1 column 6"},
      {"trailing after record", "{\"a\": 1}\n\nx", "trailing characters at line 3 column 1"},
  };
  run_cases<json::RecordCodec<Rec>>(cases);

  // A defaulted c that is left out takes its initializer true, and a left-out optional b stays
  // empty in both forms.
  Rec rec;
  ASSERT_EQ(outcome<json::RecordCodec<Rec>>("{\"a\": 1}", &rec), "ok");
  EXPECT_EQ(rec, (Rec{1, std::nullopt, true}));
  ASSERT_EQ(outcome<json::RecordCodec<Rec>>("[7, \"x\", false]", &rec), "ok");
  EXPECT_EQ(rec, (Rec{7, "x", false}));
  ASSERT_EQ(outcome<json::RecordCodec<Rec>>("[7, null]", &rec), "ok");
  EXPECT_EQ(rec, (Rec{7, std::nullopt, true}));
  ASSERT_EQ(outcome<json::RecordCodec<Rec>>("{\"\\u0061\": 5, \"A\": 6, \"b\": null}", &rec), "ok");
  EXPECT_EQ(rec, (Rec{5, std::nullopt, true}));
}

TEST(JsonReader, SkippedValues) {
  // A key the record does not have: its value is scanned with the usual messages, but
  // without range, UTF-8 or surrogate checks.
  const Case cases[] = {
      {"nested", "{\"x\": {\"k\": [1, {\"j\": null}, \"s\"]}, \"a\": 1}", "ok"},
      {"unchecked number range", "{\"x\": 1e999, \"a\": 1}", "ok"},
      {"unchecked utf-8", "{\"x\": \"\xff\", \"a\": 1}", "ok"},
      {"unchecked surrogate", "{\"x\": \"\\uDC00\", \"a\": 1}", "ok"},
      {"no comma", "{\"x\": [1 2]}", "expected `,` or `]` at line 1 column 10"},
      {"trailing comma", "{\"x\": [1,]}", "trailing comma at line 1 column 10"},
      {"trailing comma in object", "{\"x\": {\"k\": 1,}}", "trailing comma at line 1 column 15"},
      {"no colon", "{\"x\": {\"k\" 1}}", "expected `:` at line 1 column 12"},
      {"key not a string", "{\"x\": {1: 2}}", "key must be a string at line 1 column 8"},
      {"later key not a string", "{\"x\": {\"k\": 1, 2: 3}}",
       "key must be a string at line 1 column 16"},
      {"no comma in object", "{\"x\": {\"k\": 1 \"j\": 2}}",
       "expected `,` or `}` at line 1 column 15"},
      {"bad escape", "{\"x\": \"\\q\"}", "invalid escape at line 1 column 9"},
      {"control character", "{\"x\": \"\n\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"bad number", "{\"x\": 01}", "invalid number at line 1 column 8"},
      {"misspelt literal", "{\"x\": tru}", "expected ident at line 1 column 10"},
      {"no value", "{\"x\": }", "expected value at line 1 column 7"},
      {"eof in list", "{\"x\": [", "EOF while parsing a list at line 1 column 7"},
      {"eof in object", "{\"x\": {", "EOF while parsing an object at line 1 column 7"},
      {"eof after value", "{\"x\": [1", "EOF while parsing a list at line 1 column 8"},
      {"eof in string", "{\"x\": \"ab", "EOF while parsing a string at line 1 column 9"},
  };
  run_cases<json::RecordCodec<Rec>>(cases);
}

TEST(JsonReader, NestingBudget) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The budget is 128 levels: 127 nested lists read, and the 128th opening bracket, at column 128,
  // fails.
  EXPECT_EQ(outcome<AnyValue>(nested(127)), "ok");
  EXPECT_EQ(outcome<AnyValue>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // 300 braces fail on the second brace, which is not a key, well before depth matters.
  EXPECT_EQ(outcome<AnyValue>(std::string(300, '{')), "key must be a string at line 1 column 2");
  // Objects count as well; the record around the value is the first level.
  std::string objects;
  // 126 objects inside v plus the Holder record make 127 levels, within the budget.
  for (int i = 0; i < 126; ++i) objects += "{\"k\":";
  objects += "1" + std::string(126, '}');
  EXPECT_EQ(outcome_of<Holder>("{\"v\": " + objects + "}"), "ok");
  EXPECT_EQ(outcome_of<Holder>("{\"v\": " + nested(126) + "}"), "ok");
  // 127 lists plus the record reach 128 levels. The error lands on the 127th bracket, after the 6
  // bytes of {"v": , at column 133.
  EXPECT_EQ(outcome_of<Holder>("{\"v\": " + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 133");
  // Under a key the record does not have, depth is not limited.
  EXPECT_EQ(outcome_of<Holder>("{\"x\": " + nested(200) + ", \"v\": 1}"), "ok");
  // Even 100000 levels, far past the 128-level budget, pass when skipped.
  EXPECT_EQ(outcome_of<Holder>("{\"x\": " + nested(100000) + ", \"v\": 1}"), "ok");
  // The budget is given back: siblings do not add up.
  std::string siblings = "[";
  // 300 siblings of depth 100 open 30000 brackets in all, yet nesting peaks at 101 levels, because
  // each sibling starts again one level inside the outer list.
  for (int i = 0; i < 300; ++i) siblings += nested(100) + ",";
  siblings += "1]";
  EXPECT_EQ(outcome<AnyValue>(siblings), "ok");
}

TEST(JsonReader, IntegerTargets) {
  struct IntCase {
    const char* name;
    std::string (*read)(std::string_view);
    std::string_view input;
    const char* expected;
  };
  // Each lambda fixes one codec. Captureless lambdas convert to the plain function pointers the
  // rows hold.
  const auto u8 = [](std::string_view s) { return outcome<json::U8>(s); };
  const auto u32 = [](std::string_view s) { return outcome<json::U32>(s); };
  const auto u64 = [](std::string_view s) { return outcome<json::U64>(s); };
  const auto usize = [](std::string_view s) { return outcome<json::Usize>(s); };
  const auto i8 = [](std::string_view s) { return outcome<json::I8>(s); };
  const auto i64 = [](std::string_view s) { return outcome<json::I64>(s); };
  // Out-of-range integers are invalid values reported at the last digit. -0, a fraction or any
  // exponent makes a floating point type error even when the value is whole: 1e2 shows as 100.0. A
  // list fails at column 0, before its bracket is consumed.
  const IntCase cases[] = {
      {"u32 max", u32, "4294967295", "ok"},
      {"u32 max + 1", u32, "4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u32 negative", u32, "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"u32 fraction", u32, "1.0",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"u32 exponent", u32, "1e2",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"u32 minus zero", u32, "-0",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"u32 string", u32, "\"1\"", "invalid type: string \"1\", expected u32 at line 1 column 3"},
      {"u8 max", u8, "255", "ok"},
      {"u8 max + 1", u8, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"u64 max", u64, "18446744073709551615", "ok"},
      {"u64 negative", u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"usize negative", usize, "-5",
       "invalid value: integer `-5`, expected usize at line 1 column 2"},
      {"usize max", usize, "18446744073709551615", "ok"},
      {"i8 bounds", i8, "[127]", "invalid type: sequence, expected i8 at line 1 column 0"},
      {"i8 max", i8, "127", "ok"},
      {"i8 min", i8, "-128", "ok"},
      {"i8 max + 1", i8, "128", "invalid value: integer `128`, expected i8 at line 1 column 3"},
      {"i8 min - 1", i8, "-129", "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"i64 min", i64, "-9223372036854775808", "ok"},
      {"i64 max", i64, "9223372036854775807", "ok"},
      {"i64 max + 1", i64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"i64 minus zero", i64, "-0",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"eof", u32, " ", "EOF while parsing a value at line 1 column 1"},
      // Around the one-pass read of plain digits: each is read as the general path reads it.
      {"zero", u8, "0", "ok"},
      {"leading zero", u32, "01", "invalid number at line 1 column 2"},
      {"zero fraction", u32, "0.5",
       "invalid type: floating point `0.5`, expected u32 at line 1 column 3"},
      {"capital exponent", u32, "1E2",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"zero exponent", u32, "0e0",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 3"},
      {"18 digits", u64, "999999999999999999", "ok"},
      {"19 digits over u32", u32, "1000000000000000000",
       "invalid value: integer `1000000000000000000`, expected u32 at line 1 column 19"},
      {"18 digits over u8", u8, "100000000000000000",
       "invalid value: integer `100000000000000000`, expected u8 at line 1 column 18"},
      {"digits then space", u8, "7 ", "ok"},
      {"digits then letter", u8, "7x", "trailing characters at line 1 column 2"},
      {"digits then dot at end", u8, "7.", "invalid number at line 1 column 2"},
  };
  // Each row goes through its own reader, so the same text can be checked against different
  // integer widths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.input), c.expected);
  }
  // Integers beyond both 64-bit ranges are floats.
  for (std::string_view big : {"18446744073709551616", "-9223372036854775809"}) {
    SCOPED_TRACE(std::string(big));
    const std::string got = outcome<json::U64>(big);
    EXPECT_EQ(got.rfind("invalid type: floating point `", 0), 0u) << got;
    EXPECT_NE(got.find("`, expected u64 at line 1 column " + std::to_string(big.size())),
              std::string::npos)
        << got;
  }
  // The extremes must come through exactly, including i64's minimum, whose magnitude alone does
  // not fit in i64.
  std::uint64_t v = 0;
  ASSERT_EQ(outcome<json::U64>("18446744073709551615", &v), "ok");
  EXPECT_EQ(v, std::numeric_limits<std::uint64_t>::max());
  std::int64_t w = 0;
  ASSERT_EQ(outcome<json::I64>("-9223372036854775808", &w), "ok");
  EXPECT_EQ(w, std::numeric_limits<std::int64_t>::min());
  std::int8_t s = 0;
  ASSERT_EQ(outcome<json::I8>("-128", &s), "ok");
  EXPECT_EQ(s, -128);
}

TEST(JsonReader, FloatTargets) {
  struct F32Case {
    std::string_view input;
    float expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // f32 gives infinity without an error for 1e39 and 1e300, which are beyond float's range. 2^24 +
  // 1 is not representable and rounds to even, 2^24, as does u64's maximum to 2^64.
  const F32Case f32s[] = {
      {"1e300", inf},
      {"-1e300", -inf},
      {"1e39", inf},
      {"-1e39", -inf},
      {"16777217", 16777216.0f},  // 2^24 + 1 rounds to even
      {"0.1", 0.1f},
      {"3", 3.0f},
      {"-7", -7.0f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"18446744073709551615", 18446744073709551616.0f},
  };
  for (const auto& c : f32s) {
    SCOPED_TRACE(std::string(c.input));
    float f = 0;
    ASSERT_EQ(outcome<json::F32>(c.input, &f), "ok");
    EXPECT_EQ(f, c.expected);
  }
  // The variable starts at 1 so that a read that left it alone could not pass as zero.
  float nz = 1;
  ASSERT_EQ(outcome<json::F32>("-0", &nz), "ok");
  EXPECT_TRUE(nz == 0.0f && std::signbit(nz));
  // Underflow is no error: -1e-60 becomes -0 in f32 with its sign kept, and 1e-400 gives 0.0 in
  // f64.
  ASSERT_EQ(outcome<json::F32>("-1e-60", &nz), "ok");
  EXPECT_TRUE(nz == 0.0f && std::signbit(nz));

  struct F64Case {
    std::string_view input;
    double expected;
  };
  // f64 results are expected to round to nearest: 2^53 + 1 gives 2^53, and the 24-digit integer
  // gives exactly 1e23.
  const F64Case f64s[] = {
      {"3", 3.0},
      {"0.1", 0.1},
      {"123456.789e-3", 123.456789},
      {"1e-400", 0.0},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"9007199254740993", 9007199254740992.0},
      {"0.30000000000000004", 0.30000000000000004},
      {"100000000000000000000000", 1e23},
  };
  for (const auto& c : f64s) {
    SCOPED_TRACE(std::string(c.input));
    double d = -1;
    ASSERT_EQ(outcome<json::F64>(c.input, &d), "ok");
    EXPECT_EQ(d, c.expected);
  }
  double dz = 1;
  ASSERT_EQ(outcome<json::F64>("-0", &dz), "ok");
  EXPECT_TRUE(dz == 0.0 && std::signbit(dz));
  // Unlike f32's overflow to infinity, an f64 beyond double's range is an error, reported at the
  // last digit.
  EXPECT_EQ(outcome<json::F64>("1.8e308"), "number out of range at line 1 column 7");
  EXPECT_EQ(outcome<json::F32>("true"),
            "invalid type: boolean `true`, expected f32 at line 1 column 4");
  EXPECT_EQ(outcome<json::F64>("\"1\""),
            "invalid type: string \"1\", expected f64 at line 1 column 3");
}

TEST(JsonReader, NumbersIgnoreTheProcessLocale) {
  // Under a locale whose decimal separator is a comma, "1.5" is still one and a half.
  const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8",  "de_DE",       "fr_FR.UTF-8",
                                    "fr_FR.utf8",  "ru_RU.UTF-8", "es_ES.UTF-8", "nl_NL.UTF-8"};
  // setlocale changes the whole process. The prior locale is saved and put back on both the skip
  // path and the normal path, or later tests would run under a comma locale.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* chosen = nullptr;
  // Locale names vary across systems, so several spellings are tried, and one counts only if its
  // decimal point really is a comma.
  for (const char* name : candidates) {
    if (std::setlocale(LC_ALL, name) != nullptr &&
        std::string_view(std::localeconv()->decimal_point) == ",") {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) {
    std::setlocale(LC_ALL, saved.c_str());
    GTEST_SKIP() << "no locale with a comma as decimal separator is installed";
  }
  SCOPED_TRACE(chosen);
  double d = 0;
  EXPECT_EQ(outcome<json::F64>("1.5", &d), "ok");
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(outcome<json::F64>("-2.25e1", &d), "ok");
  EXPECT_EQ(d, -22.5);
  float f = 0;
  EXPECT_EQ(outcome<json::F32>("0.75", &f), "ok");
  EXPECT_EQ(f, 0.75f);
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(JsonReader, OtherScalarsListsAndMaps) {
  using StrMap = std::unordered_map<std::string, std::uint32_t>;
  using IntMap = std::unordered_map<std::uint32_t, std::uint32_t>;
  using StrMapCodec = json::DefaultCodec<StrMap>;
  using IntMapCodec = json::DefaultCodec<IntMap>;
  using List = json::ListOf<json::U32>;
  struct OneCase {
    const char* name;
    std::string (*read)(std::string_view);
    std::string_view input;
    const char* expected;
  };
  // bool refuses 1, and string refuses numbers and lists. An integer-keyed map needs a quoted
  // number. A key that cannot start one fails at the opening quote (column 2). The digits then
  // follow the u32 rules of plain values, so 01, -1, 1.5 and -0 fail as they would unquoted.
  // Anything between the number and the closing quote is refused at that byte (column 4 for "1 ").
  const OneCase cases[] = {
      {"bool", check<json::BoolCodec>, "false", "ok"},
      {"bool from integer", check<json::BoolCodec>, "1",
       "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"bool from null", check<json::BoolCodec>, "null",
       "invalid type: null, expected a boolean at line 1 column 4"},
      {"string from integer", check<json::StringCodec>, "12",
       "invalid type: integer `12`, expected a string at line 1 column 2"},
      {"string from list", check<json::StringCodec>, " []",
       "invalid type: sequence, expected a string at line 1 column 1"},
      {"list", check<List>, "[1, 2, 3]", "ok"},
      {"list from map", check<List>, "{}",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"list from integer", check<List>, "5",
       "invalid type: integer `5`, expected a sequence at line 1 column 1"},
      {"list bad element", check<List>, "[1, -2]",
       "invalid value: integer `-2`, expected u32 at line 1 column 6"},
      {"map", check<StrMapCodec>, "{\"a\": 1, \"b\": 2}", "ok"},
      {"map from list", check<StrMapCodec>, "[]",
       "invalid type: sequence, expected a map at line 1 column 0"},
      {"map bad value", check<StrMapCodec>, "{\"a\": true}",
       "invalid type: boolean `true`, expected u32 at line 1 column 10"},
      {"map bad utf-8 key", check<StrMapCodec>, "{\"\xff\": 1}",
       "invalid unicode code point at line 1 column 4"},
      {"int map", check<IntMapCodec>, "{\"0\": 1, \"4294967295\": 2}", "ok"},
      {"int map empty key", check<IntMapCodec>, "{\"\": 1}",
       "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"int map leading space", check<IntMapCodec>, "{\" 1\": 1}",
       "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"int map plus", check<IntMapCodec>, "{\"+1\": 1}",
       "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"int map letter", check<IntMapCodec>, "{\"x1\": 1}",
       "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"int map trailing space", check<IntMapCodec>, "{\"1 \": 1}",
       "expected `\"` at line 1 column 4"},
      {"int map trailing letter", check<IntMapCodec>, "{\"12a\": 1}",
       "expected `\"` at line 1 column 5"},
      {"int map leading zero", check<IntMapCodec>, "{\"01\": 1}",
       "invalid number at line 1 column 4"},
      {"int map negative", check<IntMapCodec>, "{\"-1\": 1}",
       "invalid value: integer `-1`, expected u32 at line 1 column 4"},
      {"int map too large", check<IntMapCodec>, "{\"4294967296\": 1}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
      {"int map fraction", check<IntMapCodec>, "{\"1.5\": 1}",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 5"},
      {"int map exponent", check<IntMapCodec>, "{\"1e3\": 1}",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 5"},
      {"int map minus zero", check<IntMapCodec>, "{\"-0\": 1}",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 4"},
      {"int map key not a string", check<IntMapCodec>, "{1: 1}",
       "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.input), c.expected);
  }

  // Unlike record fields, map keys may repeat, and the last value wins: title ends as 1 and 7 as
  // 2.
  StrMap m;
  ASSERT_EQ(outcome<StrMapCodec>("{\"title\": 0, \"title\": 1, \"body\": 2}", &m), "ok");
  EXPECT_EQ(m, (StrMap{{"title", 1}, {"body", 2}}));
  IntMap im;
  ASSERT_EQ(outcome<IntMapCodec>("{\"7\": 1, \"7\": 2, \"0\": 3}", &im), "ok");
  EXPECT_EQ(im, (IntMap{{7, 2}, {0, 3}}));
}

TEST(JsonReader, Enumerations) {
  // An enumeration reads as its quoted name, or as a one-key object whose value is null. Integers,
  // lists and null are refused as "expected value" at column 1. Inside the object only the closing
  // brace may follow the null, so a second key fails at the comma (column 17).
  const Case three[] = {
      {"name", "\"ra_bit_q\"", "ok"},
      {"one-key object", "{\"ra_bit_q\": null}", "ok"},
      {"one-key object, spaced", " { \"sca_n_n\" \n:\tnull } ", "ok"},
      {"unit not null", "{\"ra_bit_q\": 0}",
       "invalid type: integer `0`, expected unit at line 1 column 14"},
      {"unit is a list", "{\"ra_bit_q\": []}",
       "invalid type: sequence, expected unit at line 1 column 13"},
      {"second key", "{\"ra_bit_q\": null, \"x\": 1}", "expected value at line 1 column 17"},
      {"cut after unit", "{\"ra_bit_q\": null", "EOF while parsing an object at line 1 column 17"},
      {"misspelt null", "{\"ra_bit_q\": nul}", "expected ident at line 1 column 17"},
      {"no colon", "{\"ra_bit_q\" null}", "expected `:` at line 1 column 13"},
      {"empty object", "{}", "expected value at line 1 column 2"},
      {"key not a string", "{1: null}",
       "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"unknown in object", "{\"x\": null}",
       "unknown variant `x`, expected one of `ra_bit_q`, `ivf_ra_bit_q`, `sca_n_n` at line 1 "
       "column 4"},
      {"integer", "0", "expected value at line 1 column 1"},
      {"list", "[]", "expected value at line 1 column 1"},
      {"null", "null", "expected value at line 1 column 1"},
      {"eof", "", "EOF while parsing a value at line 1 column 0"},
      {"unknown name", "\"RaBitQ\"",
       "unknown variant `RaBitQ`, expected one of `ra_bit_q`, `ivf_ra_bit_q`, `sca_n_n` at line "
       "1 column 8"},
  };
  run_cases<json::EnumCodec<Three>>(three);
  // The variant list in the message depends on the count of names: "one of" with commas for three,
  // "`U16` or `U32`" for two. Matching is case-sensitive, so "u32" is unknown.
  const Case two[] = {
      {"unknown name", "\"u32\"",
       "unknown variant `u32`, expected `U16` or `U32` at line 1 column 5"},
  };
  run_cases<json::EnumCodec<Two>>(two);
  const Case one[] = {
      {"unknown name", "\"b\"", "unknown variant `b`, expected `only` at line 1 column 3"},
  };
  run_cases<json::EnumCodec<One>>(one);

  // Both forms are read into the same variable, which starts at RaBitQ so that each read must
  // change it.
  Three t = Three::RaBitQ;
  ASSERT_EQ(outcome<json::EnumCodec<Three>>("{\"ivf_ra_bit_q\": null}", &t), "ok");
  EXPECT_EQ(t, Three::IvfRaBitQ);
  ASSERT_EQ(outcome<json::EnumCodec<Three>>("\"sca_n_n\"", &t), "ok");
  EXPECT_EQ(t, Three::ScaNN);
}

TEST(JsonReader, JsonValueForms) {
  JsonValue v;
  // An object keeps one member per key with the last value winning (b is 2), and members are
  // sorted by key, so a comes first.
  ASSERT_EQ(outcome<AnyValue>("{\"b\": 1, \"a\": [true, null], \"b\": 2}", &v), "ok");
  ASSERT_EQ(v.kind(), JsonValue::Kind::Object);
  const auto& members = std::get<JsonValue::Object>(v.value);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[1].value, JsonValue{std::uint64_t{2}});
  EXPECT_EQ(members[0].value,
            (JsonValue{JsonValue::Array{JsonValue{true}, JsonValue{JsonValue::Null{}}}}));
  // find returns nullptr for an absent key.
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("c"), nullptr);

  // Keys sort by their bytes, whatever the text's order.
  ASSERT_EQ(outcome<AnyValue>("{\"\xc3\xa9\": 1, \"z\": 2, \"Z\": 3, \"\": 4}", &v), "ok");
  const auto& sorted = std::get<JsonValue::Object>(v.value);
  ASSERT_EQ(sorted.size(), 4u);
  // Sorting is by raw bytes: "" first, "Z" (0x5A) before "z" (0x7A), and the key starting with
  // byte 0xC3, above every ASCII byte, last.
  EXPECT_EQ(sorted[0].key, "");
  EXPECT_EQ(sorted[1].key, "Z");
  EXPECT_EQ(sorted[2].key, "z");
  EXPECT_EQ(sorted[3].key, "\xc3\xa9");

  struct NumCase {
    std::string_view input;
    JsonValue::Kind kind;
  };
  // The kind follows the text. An integer that fits is U64 when non-negative and I64 when
  // negative. -0, any fraction or exponent, and integers past both 64-bit ranges become F64.
  const NumCase nums[] = {
      {"18446744073709551615", JsonValue::Kind::U64},
      {"0", JsonValue::Kind::U64},
      {"-9223372036854775808", JsonValue::Kind::I64},
      {"-1", JsonValue::Kind::I64},
      {"9.0", JsonValue::Kind::F64},
      {"-0", JsonValue::Kind::F64},
      {"5e0", JsonValue::Kind::F64},
      {"18446744073709551616", JsonValue::Kind::F64},
      {"-9223372036854775809", JsonValue::Kind::F64},
  };
  for (const auto& c : nums) {
    SCOPED_TRACE(std::string(c.input));
    ASSERT_EQ(outcome<AnyValue>(c.input, &v), "ok");
    EXPECT_EQ(v.kind(), c.kind);
  }
  ASSERT_EQ(outcome<AnyValue>("-9223372036854775808", &v), "ok");
  EXPECT_EQ(std::get<std::int64_t>(v.value), std::numeric_limits<std::int64_t>::min());
  ASSERT_EQ(outcome<AnyValue>("-0", &v), "ok");
  EXPECT_TRUE(std::signbit(std::get<double>(v.value)));
  // Equality compares the kind as well as the value, so U64 5 differs from F64 5.0.
  EXPECT_NE(JsonValue{std::uint64_t{5}}, JsonValue{5.0});
}

TEST(JsonReader, PublicEntryPoints) {
  // The segment list.
  auto list = json::from_json_str<std::vector<std::string>>(" [\"a\", \"b\"] \n");
  // Whitespace and a newline around the whole text are accepted.
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  auto bad = json::from_json_str<std::vector<std::string>>("[\"a\", 1]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected a string at line 1 column 7");
  // line and column are separate error fields matching the message's end. Column 7 is the 1 in
  // ["a", 1].
  EXPECT_EQ(bad.error().line, 1u);
  EXPECT_EQ(bad.error().column, 7u);
  auto any = json::from_json_str<JsonValue>("{} {}");
  ASSERT_FALSE(any.has_value());
  // A whole-text read refuses a second value after the first: "{} {}" fails at column 4.
  EXPECT_EQ(any.error().message, "trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace kavori
