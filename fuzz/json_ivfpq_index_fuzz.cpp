// The IVF-PQ vector-index record read from arbitrary bytes.

#include <cstddef>
#include <cstdint>

#include "json_fuzz.h"
#include "vector_index_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavori::fuzz::read_json_record<kavori::IVFPQIndex>(data, size);
}
