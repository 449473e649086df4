// Every JSON record reader from arbitrary bytes, with the checks of the per-record harnesses
// (json_fuzz.h): a value or an error inside the input, never a fault, an over-read or a hang.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "document.h"
#include "json/value.h"
#include "json_fuzz.h"
#include "schema.h"
#include "vector_index_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavori::fuzz::read_json_record;
  read_json_record<kavori::Schema>(data, size, kavori::fuzz::use_schema);
  read_json_record<kavori::Document>(data, size);
  read_json_record<std::vector<std::string>>(data, size, kavori::fuzz::use_segment_list);
  read_json_record<kavori::JsonValue>(data, size);
  read_json_record<kavori::RaBitQIndex>(data, size);
  read_json_record<kavori::IVFRaBitQIndex>(data, size);
  read_json_record<kavori::IVFPQIndex>(data, size);
  return 0;
}
