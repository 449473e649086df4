// The segment list ("segments.json") read from arbitrary bytes, and every listed id parsed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/mod.h"
#include "json_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavori::fuzz::read_json_record<std::vector<std::string>>(
      data, size, [](const std::vector<std::string>& list) {
        for (const auto& id : list) (void)kavori::parse_segment_id(id);
      });
}
