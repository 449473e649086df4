// Every JSON record reader from arbitrary bytes: a value or an error, never a fault, an
// over-read or a hang.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "document.h"
#include "json/json.h"
#include "schema.h"
#include "vector_index_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto schema = kavori::json::from_json_slice<kavori::Schema>(in);
  auto doc = kavori::json::from_json_slice<kavori::Document>(in);
  auto list = kavori::json::from_json_slice<std::vector<std::string>>(in);
  auto any = kavori::json::from_json_slice<kavori::JsonValue>(in);
  auto flat = kavori::json::from_json_slice<kavori::RaBitQIndex>(in);
  auto ivf = kavori::json::from_json_slice<kavori::IVFRaBitQIndex>(in);
  auto pq = kavori::json::from_json_slice<kavori::IVFPQIndex>(in);
  (void)schema, (void)doc, (void)list, (void)any, (void)flat, (void)ivf, (void)pq;
  return 0;
}
