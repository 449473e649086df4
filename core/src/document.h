#pragma once
// Stored documents: the (field id, value) pairs of one document, as decoded from one record
// of a segment's document store.
//
// Plain values: a decoded `Document` owns everything it holds. Field ids are not checked
// against the schema, and a value's kind is not checked against its field's type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.h"
#include "json/value.h"
#include "schema.h"

namespace kavori {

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
}  // namespace json

}  // namespace kavori
