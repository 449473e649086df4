#pragma once
// Stored documents: the (field id, value) pairs of one document, as decoded from one record
// of a segment's document store, and `JsonValue`, any JSON value as the reader keeps it.
//
// Plain values: a decoded `Document` owns everything it holds. Field ids are not checked
// against the schema, and a value's kind is not checked against its field's type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.h"
#include "schema.h"

namespace kavori {

struct JsonMember;

// Any JSON value. Numbers keep the form their text decides:
//   - an integer literal without minus sign that fits 64 unsigned bits: `std::uint64_t`;
//   - an integer literal with minus sign, -1 down to -2^63: `std::int64_t` (always negative);
//   - every other number ("-0", fractions, exponents, integers beyond both ranges): a finite
//     `double` ("-0" is negative zero).
// An object's keys are unique and kept in ascending order of their UTF-8 bytes; for a key
// repeated in the text the value read last wins.
struct JsonValue {
  using Null = std::monostate;
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;  // sorted by key, keys unique

  // The alternatives in `value`, in index order.
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> value;

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value.index()); }
  // The member named `key` of an object (binary search), or nullptr (also for non-objects).
  [[nodiscard]] const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);
};

struct JsonMember {
  std::string key;
  JsonValue value;

  friend bool operator==(const JsonMember& a, const JsonMember& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// One stored value. Its JSON form is an object with exactly one key, the variant's name
// ("text", "u64", "i64", "f64", "bytes", "sparse_vector", "dense_vector", "json").
struct FieldValue {
  // The payload of "sparse_vector": two independent lists, their lengths never compared.
  struct SparseVector {
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    bool operator==(const SparseVector&) const = default;
  };
  using Bytes = std::vector<std::uint8_t>;
  using DenseVector = std::vector<float>;

  // The alternatives in `value`, in index order (the same order as `FieldType`).
  enum class Kind : std::uint8_t { Text, U64, I64, F64, Bytes, SparseVector, DenseVector, Json };

  std::variant<std::string, std::uint64_t, std::int64_t, double, Bytes, SparseVector, DenseVector,
               JsonValue>
      value;

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value.index()); }

  friend bool operator==(const FieldValue& a, const FieldValue& b) { return a.value == b.value; }
};

struct Document {
  // Every pair in stored order; a field may occur any number of times.
  std::vector<std::pair<Field, FieldValue>> field_values;

  bool operator==(const Document&) const = default;
};

namespace json {
template <>
[[nodiscard]] std::expected<Document, JsonError> from_json_slice<Document>(
    std::span<const std::uint8_t> input);
template <>
[[nodiscard]] std::expected<JsonValue, JsonError> from_json_slice<JsonValue>(
    std::span<const std::uint8_t> input);
}  // namespace json

}  // namespace kavori
