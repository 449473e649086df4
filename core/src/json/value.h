#pragma once
// `JsonValue`: any JSON value as the reader keeps it (the payload of a stored "json" value).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"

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

namespace json {
template <>
[[nodiscard]] std::expected<JsonValue, JsonError> from_json_slice<JsonValue>(
    std::span<const std::uint8_t> input);
}  // namespace json

}  // namespace kavori
