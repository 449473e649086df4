/*
 * Looks up an object's member by binary search over its key-sorted member list, and compares two
 * values through their variants.
 */
#include "json/value.h"

#include <algorithm>

namespace kavori {

const JsonValue* JsonValue::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&value);
  if (members == nullptr) return nullptr;
  const auto it = std::lower_bound(
      members->begin(), members->end(), key,
      [](const JsonMember& m, std::string_view k) { return std::string_view(m.key) < k; });
  // lower_bound stops at the first key not below the sought one, so an unequal key there means the
  // key is absent.
  if (it == members->end() || it->key != key) return nullptr;
  return &it->value;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.value == b.value; }

}  // namespace kavori
