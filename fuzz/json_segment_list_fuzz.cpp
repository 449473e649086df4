// The segment list ("segments.json") read from arbitrary bytes, and every listed id parsed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavori::fuzz::read_json_record<std::vector<std::string>>(data, size,
                                                                  kavori::fuzz::use_segment_list);
}
