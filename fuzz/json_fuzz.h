#pragma once
// The body of every JSON record harness: the record read from arbitrary bytes is a value or
// an error with a position inside the input, never a fault or an allocation beyond it. The
// checks made on a decoded record are here too, so that the per-record harnesses and the
// one over every reader (json_records_fuzz.cpp) check the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json/json.h"
#include "schema.h"
#include "segment/segment_id.h"

namespace kavori::fuzz {

// `use` is called with the record when it decodes.
template <class T, class Use>
int read_json_record(const std::uint8_t* data, std::size_t size, Use use) {
  const std::span<const std::uint8_t> input(data, size);
  auto record = json::from_json_slice<T>(input);
  if (record) {
    use(*record);
  } else {
    const auto& e = record.error();
    check(!e.message.empty(), "a JSON error has a message");
    const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
    check(e.line >= 1 && e.line <= lines + 1, "a JSON error's line lies inside the input");
  }
  return 0;
}

template <class T>
int read_json_record(const std::uint8_t* data, std::size_t size) {
  return read_json_record<T>(data, size, [](const T&) {});
}

// What is done with a decoded schema: its derived views, and a deep copy equal to it.
inline void use_schema(const Schema& schema) {
  (void)schema.default_search_fields();
  (void)schema.field_names();
  auto copy = schema.deep_copy();
  check(copy->fields == schema.fields, "a deep copy keeps the fields");
  for (const auto& f : schema.fields) (void)schema.get_field(f.name);
}

// What is done with a decoded segment list: every id parsed.
inline void use_segment_list(const std::vector<std::string>& list) {
  for (const auto& id : list) (void)parse_segment_id(id);
}

}  // namespace kavori::fuzz
