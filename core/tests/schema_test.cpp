/*
 * Tests JSON decoding of Schema. Decoding failures are checked by their exact message and line and
 * column. Both the object and positional array forms of each struct are covered, along with the
 * defaults of omitted trailing settings. The tests also cover field lookup through name_to_field,
 * default search fields, and deep copies. The string helpers build each input around one entry or
 * setting and derive the offset of that part, so expected columns can be written as that offset
 * plus a count of characters.
 */
#include "schema.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/test_util.h"

namespace kavori {
namespace {

// Folds success and failure into one string, so each case compares a single value.
std::string outcome(std::string_view text) {
  auto s = json::from_json_str<Schema>(text);
  return s ? "ok" : s.error().message;
}

// On failure this records the error and returns a default Schema, so the checks after it still
// run.
Schema decode(std::string_view text) {
  auto s = json::from_json_str<Schema>(text);
  EXPECT_TRUE(s.has_value()) << s.error().message;
  return s ? std::move(*s) : Schema{};
}

// A schema whose only field entry is `entry`.
std::string with_entry(std::string_view entry) {
  return "{\"fields\": [" + std::string(entry) + "], \"name_to_field\": {}}";
}
// The entry starts after the 12 characters `{"fields": [`. The entry `{"name": "a", "stored":
// true}` is 29 characters long, so a missing field_type is reported at its closing brace, column
// 12 + 29.
constexpr std::size_t ENTRY_AT = 12;  // offset of `entry` in with_entry()

// A schema with one dense-vector entry carrying `key` with `value` among its settings.
std::string with_setting(std::string_view key, std::string_view value) {
  return with_entry(
      "{\"name\": \"v\", \"field_type\": \"dense_vector\", \"indexed\": false, "
      "\"stored\": false, \"" +
      std::string(key) + "\": " + std::string(value) + "}");
}
// The offset of `value` in with_setting(key, value).
std::size_t setting_at(std::string_view key) {
  // Builds the schema with an empty value and removes the fixed tail (the entry's closing brace
  // and the schema's end). What remains is the count of characters before the value.
  return with_setting(key, "").size() - std::string_view("}], \"name_to_field\": {}}").size();
}

std::string at(std::string msg, std::size_t column) {
  return msg + " at line 1 column " + std::to_string(column);
}

TEST(Schema, DecodingMessages) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Listed in the order the error message gives them.
  const std::string ftype_list =
      "one of `text`, `u64`, `i64`, `f64`, `bytes`, `sparse_vector`, `dense_vector`, `json`";
  // Missing object fields are reported at the closing brace, and the first one absent in
  // declaration order is named. Variant names are case-sensitive: field types are lower case,
  // index sizes upper case. A duplicate top-level key is an error.
  const Case cases[] = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"empty object", "{}", "missing field `fields` at line 1 column 2"},
      {"no name map", "{\"fields\": []}", "missing field `name_to_field` at line 1 column 14"},
      {"null", "null", "invalid type: null, expected struct Schema at line 1 column 4"},
      {"string", "\"s\"", "invalid type: string \"s\", expected struct Schema at line 1 column 3"},
      {"short array", "[[]]",
       "invalid length 1, expected struct Schema with 4 elements at line 1 column 4"},
      {"stray text on line 3", "{\"fields\": [],\n \"name_to_field\": {}}\nxyz",
       "trailing characters at line 3 column 1"},
      {"second object", "{\"fields\": [], \"name_to_field\": {}} {}",
       "trailing characters at line 1 column 37"},
      {"entry of four elements", with_entry("[\"a\", \"text\", true, false]"),
       at("invalid length 4, expected struct FieldEntry with 8 elements", ENTRY_AT + 26)},
      {"entry null", with_entry("null"),
       at("invalid type: null, expected struct FieldEntry", ENTRY_AT + 4)},
      {"type capitalised", with_entry("[\"a\", \"Text\", true, false, null]"),
       at("unknown variant `Text`, expected " + ftype_list, ENTRY_AT + 12)},
      {"missing name first", with_entry("{\"stored\": true}"),
       at("missing field `name`", ENTRY_AT + 16)},
      {"missing field_type next", with_entry("{\"name\": \"a\", \"stored\": true}"),
       at("missing field `field_type`", ENTRY_AT + 29)},
      {"missing indexed next",
       with_entry("{\"name\": \"a\", \"field_type\": \"u64\", \"stored\": true}"),
       at("missing field `indexed`", ENTRY_AT + 50)},
      {"boolean given an integer",
       with_entry("{\"name\": \"a\", \"field_type\": \"u64\", \"stored\": 1}"),
       at("invalid type: integer `1`, expected a boolean", ENTRY_AT + 46)},
      {"missing stored last",
       with_entry("{\"name\": \"a\", \"field_type\": \"u64\", \"indexed\": true}"),
       at("missing field `stored`", ENTRY_AT + 51)},
      {"dense config empty", with_setting("dense_vector_config", "{}"),
       at("missing field `dim`", setting_at("dense_vector_config") + 2)},
      {"dense dim fraction", with_setting("dense_vector_config", "{\"dim\": 1.5}"),
       at("invalid type: floating point `1.5`, expected usize",
          setting_at("dense_vector_config") + 11)},
      {"dense mrl_dim negative",
       with_setting("dense_vector_config", "{\"dim\": 1, \"mrl_dim\": -1}"),
       at("invalid value: integer `-1`, expected usize", setting_at("dense_vector_config") + 24)},
      {"dense index type unknown",
       with_setting("dense_vector_config", "{\"dim\": 1, \"index_type\": \"flat\"}"),
       at("unknown variant `flat`, expected one of `ra_bit_q`, `ivf_ra_bit_q`, `sca_n_n`",
          setting_at("dense_vector_config") + 31)},
      {"dense empty array", with_setting("dense_vector_config", "[]"),
       at("invalid length 0, expected struct DenseVectorConfig with 7 elements",
          setting_at("dense_vector_config") + 2)},
      {"sparse index size lower case",
       with_setting("sparse_vector_config", "{\"index_size\": \"u32\"}"),
       at("unknown variant `u32`, expected `U16` or `U32`",
          setting_at("sparse_vector_config") + 20)},
      {"sparse quantisation unknown",
       with_setting("sparse_vector_config",
                    "{\"index_size\": \"U16\", \"weight_quantization\": \"Int8\"}"),
       at("unknown variant `Int8`, expected one of `Float32`, `Float16`, `UInt8`, `UInt4`",
          setting_at("sparse_vector_config") + 51)},
      {"sparse missing index size", with_setting("sparse_vector_config", "{}"),
       at("missing field `index_size`", setting_at("sparse_vector_config") + 2)},
      {"sparse missing quantisation",
       with_setting("sparse_vector_config", "{\"index_size\": \"U16\"}"),
       at("missing field `weight_quantization`", setting_at("sparse_vector_config") + 21)},
      {"sparse short array", with_setting("sparse_vector_config", "[\"U16\"]"),
       at("invalid length 1, expected struct SparseVectorConfig with 3 elements",
          setting_at("sparse_vector_config") + 7)},
      {"rule missing pattern", "{\"fields\": [], \"name_to_field\": {}, \"query_routers\": [{}]}",
       "missing field `pattern` at line 1 column 56"},
      {"rule missing substitution",
       "{\"fields\": [], \"name_to_field\": {}, \"query_routers\": [{\"pattern\": \"p\"}]}",
       "missing field `substitution` at line 1 column 70"},
      {"rule missing target",
       "{\"fields\": [], \"name_to_field\": {}, \"query_routers\": [[\"p\", \"s\"]]}",
       "invalid length 2, expected struct QueryRouterRule with 4 elements at line 1 column 64"},
      {"rule mode unknown",
       "{\"fields\": [], \"name_to_field\": {}, \"query_routers\": [[\"p\", \"s\", \"t\", "
       "\"Exclusive\"]]}",
       "unknown variant `Exclusive`, expected `exclusive` or `additional` at line 1 column 81"},
      {"name map id negative", "{\"fields\": [], \"name_to_field\": {\"a\": -1}}",
       "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {"default fields not a list",
       "{\"fields\": [], \"name_to_field\": {}, \"default_fields\": 0}",
       "invalid type: integer `0`, expected a sequence at line 1 column 55"},
      {"duplicate fields", "{\"fields\": [], \"fields\": []}",
       "duplicate field `fields` at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.input), c.expected);
  }
}

TEST(Schema, FormsAndDefaults) {
  const Schema empty = decode("{\"fields\": [], \"name_to_field\": {}}");
  EXPECT_TRUE(empty.field_names().empty());
  EXPECT_TRUE(empty.default_search_fields().empty());
  EXPECT_FALSE(empty.get_field("").has_value());
  EXPECT_FALSE(empty.get_field("a").has_value());
  // Positional form with surrounding whitespace: two of the four elements are enough, and
  // query_routers and default_fields default to empty.
  const Schema empty_array = decode(" [ [ ] , { } ] ");
  EXPECT_EQ(empty_array.fields, empty.fields);
  EXPECT_TRUE(empty_array.name_to_field.empty());
  EXPECT_TRUE(empty_array.query_routers.empty());

  // Five-element entry: the defaults of the last three.
  const Schema five = decode(with_entry("[\"a\", {\"text\": null}, true, false, null]"));
  ASSERT_EQ(five.fields.size(), 1u);
  EXPECT_EQ(five.fields[0], (FieldEntry{"a", FieldType::Text, true, false, std::nullopt, false,
                                        std::nullopt, std::nullopt}));

  const Schema dense = decode(with_setting("dense_vector_config", "{\"dim\": 128}"));
  ASSERT_TRUE(dense.fields[0].dense_vector_config.has_value());
  // With only dim given, the index type is RaBitQ, raw vectors are stored, there are no paths,
  // nprobe is 32 and mrl_dim is unset.
  EXPECT_EQ(*dense.fields[0].dense_vector_config,
            (DenseVectorConfig{128, VectorIndexType::RaBitQ, true, std::nullopt, std::nullopt, 32,
                               std::nullopt}));
  const Schema dense_array = decode(with_setting("dense_vector_config", "[64]"));
  EXPECT_EQ(dense_array.fields[0].dense_vector_config->dim, 64u);
  // The fifth positional element must be a string or null, so a map there fails.
  EXPECT_EQ(outcome(with_setting("dense_vector_config",
                                 "[8, \"ivf_ra_bit_q\", false, \"/c.bin\", {\"x\": 1}, 4, 2]")),
            at("invalid type: map, expected a string", setting_at("dense_vector_config") + 37));
  // The index type in map form, and an explicit null path, which leaves the path unset.
  const Schema paths = decode(with_setting(
      "dense_vector_config",
      "{\"dim\": 8, \"index_type\": {\"sca_n_n\": null}, \"store_raw\": false, "
      "\"coarse_centroids_path\": \"/c.bin\", \"pq_codebook_path\": null, \"nprobe\": 4, "
      "\"mrl_dim\": 2}"));
  EXPECT_EQ(*paths.fields[0].dense_vector_config,
            (DenseVectorConfig{8, VectorIndexType::ScaNN, false, "/c.bin", std::nullopt, 4, 2}));
  // A null config means the field has none.
  const Schema dense_null = decode(with_setting("dense_vector_config", "null"));
  EXPECT_FALSE(dense_null.fields[0].dense_vector_config.has_value());

  const Schema sparse = decode(with_setting(
      "sparse_vector_config", "{\"index_size\": \"U32\", \"weight_quantization\": \"UInt8\"}"));
  // weight_threshold defaults to 0.0 when omitted. The next case shows an integer is accepted for
  // it.
  EXPECT_EQ(*sparse.fields[0].sparse_vector_config,
            (SparseVectorConfig{IndexSize::U32, WeightQuantization::UInt8, 0.0f}));
  const Schema sparse_one = decode(with_setting(
      "sparse_vector_config",
      "{\"index_size\": \"U16\", \"weight_quantization\": \"UInt4\", \"weight_threshold\": 1}"));
  EXPECT_EQ(sparse_one.fields[0].sparse_vector_config->weight_threshold, 1.0f);

  // The object form without a mode gives Additional. The array form gives the mode as its fourth
  // element, in lower case.
  const Schema rules = decode(
      "{\"fields\": [], \"name_to_field\": {}, \"query_routers\": [{\"pattern\": \"p\", "
      "\"substitution\": \"s\", \"target_field\": \"t\"}, [\"p2\", \"s2\", \"t2\", "
      "\"exclusive\"]]}");
  ASSERT_EQ(rules.query_routers.size(), 2u);
  EXPECT_EQ(rules.query_routers[0], (QueryRouterRule{"p", "s", "t", RoutingMode::Additional}));
  EXPECT_EQ(rules.query_routers[1], (QueryRouterRule{"p2", "s2", "t2", RoutingMode::Exclusive}));

  // Keys an entry does not have are skipped, with any nested value.
  const Schema extra = decode(with_entry(
      "{\"name\": \"a\", \"extra\": {\"deep\": [[[{\"x\": null}]]]}, \"field_type\": \"u64\", "
      "\"indexed\": true, \"stored\": true, \"Name\": 5}"));
  EXPECT_EQ(extra.fields[0], (FieldEntry{"a", FieldType::U64, true, true, std::nullopt, false,
                                         std::nullopt, std::nullopt}));
}

TEST(Schema, FieldLookup) {
  // Within name_to_field a repeated key keeps its later value, so title maps to 1, whereas a
  // repeated "fields" key is rejected.
  const Schema s = decode(
      "{\"fields\": [[\"a\", \"text\", true, true, null], [\"b\", \"text\", true, true, null]], "
      "\"name_to_field\": {\"title\": 0, \"title\": 1, \"x\": 7}}");
  EXPECT_EQ(s.get_field("title"), std::optional<Field>(1));
  EXPECT_FALSE(s.get_field("Title").has_value());
  EXPECT_FALSE(s.get_field("title ").has_value());
  EXPECT_EQ(s.get_field("x"), std::optional<Field>(7));  // unchecked against `fields`
  EXPECT_FALSE(s.get_field("a").has_value());            // entry names play no part
}

TEST(Schema, FieldNamesAndDefaultSearchFields) {
  // Names are returned in entry order, keeping the empty name and the duplicate. Only entries 0
  // and 3 become defaults: the indexed u64 entry and the unindexed text entry are left out.
  const std::string fields =
      "\"fields\": [[\"a\", \"text\", true, false, null], [\"\", \"u64\", true, false, null], "
      "[\"a\", \"text\", false, false, null], [\"d\", \"text\", true, false, null]]";
  const Schema s = decode("{" + fields + ", \"name_to_field\": {}}");
  EXPECT_EQ(s.field_names(), (std::vector<std::string>{"a", "", "a", "d"}));
  EXPECT_EQ(Schema::collect_field_ids(s.fields), (std::vector<Field>{0, 3}));
  EXPECT_EQ(s.default_search_fields(), (std::vector<Field>{0, 3}));
  const Schema given =
      decode("{" + fields + ", \"name_to_field\": {}, \"default_fields\": [5, 5]}");
  EXPECT_EQ(given.default_search_fields(), (std::vector<Field>{5, 5}));
  EXPECT_EQ(Schema::collect_field_ids({}), std::vector<Field>{});
}

TEST(Schema, DeepCopy) {
  // An entry with all eight positional elements, the last being a dense config in object form.
  const Schema s = decode(
      "{\"fields\": [[\"a\", \"text\", true, true, \"en_stem\", true, null, {\"dim\": 3, "
      "\"coarse_centroids_path\": \"/c\"}]], \"name_to_field\": {\"a\": 0, \"b\": 9}, "
      "\"default_fields\": [2], \"query_routers\": [[\"p\", \"s\", \"t\", \"exclusive\"]]}");
  const auto copy = s.deep_copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->fields, s.fields);
  EXPECT_EQ(copy->name_to_field, s.name_to_field);
  EXPECT_EQ(copy->default_fields, s.default_fields);
  EXPECT_EQ(copy->query_routers, s.query_routers);
  // Different buffers show that the copy shares no string storage with the original.
  EXPECT_NE(copy->fields[0].name.data(), s.fields[0].name.data());
  EXPECT_EQ(copy->get_field("b"), std::optional<Field>(9));

  auto entries = FieldEntry::clone_vec(s.fields);
  entries[0].name = "changed";
  EXPECT_EQ(s.fields[0].name, "a");
  // clone_vec allocates exactly as many slots as it copies.
  EXPECT_EQ(entries.capacity(), s.fields.size());
  auto rules = QueryRouterRule::clone_vec(s.query_routers);
  EXPECT_EQ(rules, s.query_routers);
}

}  // namespace
}  // namespace kavori
