// Readers of the JSON values that are not records of their own: the segment list (a list of
// strings) and any JSON value.
#include "json/json.h"

#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace kavori::json {

template <>
std::expected<std::vector<std::string>, JsonError> from_json_slice<std::vector<std::string>>(
    std::span<const std::uint8_t> input) {
  return read_whole<std::vector<std::string>>(input);
}

template <>
std::expected<JsonValue, JsonError> from_json_slice<JsonValue>(
    std::span<const std::uint8_t> input) {
  return read_whole<JsonValue>(input);
}

}  // namespace kavori::json
