// The schema record ("schema.json") read from arbitrary bytes, and the schema's lookups on
// whatever decodes (nothing checks its parts against each other).

#include <cstddef>
#include <cstdint>

#include "json_fuzz.h"
#include "schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavori::fuzz::read_json_record<kavori::Schema>(data, size, kavori::fuzz::use_schema);
}
