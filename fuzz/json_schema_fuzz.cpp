// The schema record ("schema.json") read from arbitrary bytes, and the schema's lookups on
// whatever decodes (nothing checks its parts against each other).

#include <cstddef>
#include <cstdint>

#include "json_fuzz.h"
#include "schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavori::fuzz::read_json_record<kavori::Schema>(
      data, size, [](const kavori::Schema& schema) {
        (void)schema.default_search_fields();
        (void)schema.field_names();
        auto copy = schema.deep_copy();
        kavori::fuzz::check(copy->fields == schema.fields, "a deep copy keeps the fields");
        for (const auto& f : schema.fields) (void)schema.get_field(f.name);
      });
}
