#pragma once
// The JSON record reader's entry point.
//
// `from_json_slice<T>` reads the whole input as one JSON value of the record type T, with
// optional JSON whitespace before and after it. Any other trailing byte is "trailing
// characters". The reader maps the text straight onto T (no intermediate tree, except
// where T itself holds a `JsonValue`).
//
// Defined for: Schema (schema.h), Document (document.h), JsonValue (json/value.h),
// std::vector<std::string> (the segment list, below), RaBitQIndex, IVFRaBitQIndex and
// IVFPQIndex (vector_index_records.h).
// Each of these is declared as a specialisation beside its record and defined with the
// record's declaration for the reader (json/record.h).
//
// A read is a pure function of its input bytes: no state is kept between calls, and any
// number of reads may run at once on different threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::json {

// The error of a failed read. `message` is the whole text: the reader's message followed
// by " at line {line} column {column}". Lines count from 1 (one plus the line feeds before
// the reported byte position); columns count bytes from the start of that line.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

template <class T>
[[nodiscard]] std::expected<T, JsonError> from_json_slice(std::span<const std::uint8_t> input);

// The segment list: a JSON array of strings.
template <>
[[nodiscard]] std::expected<std::vector<std::string>, JsonError>
from_json_slice<std::vector<std::string>>(std::span<const std::uint8_t> input);

template <class T>
[[nodiscard]] std::expected<T, JsonError> from_json_str(std::string_view input) {
  return from_json_slice<T>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

}  // namespace kavori::json
