// A document store (".store") from arbitrary bytes, opened from a file and read: every open
// and every fetch gives a value or an error, never a fault, a hang or a reservation beyond
// what the bytes hold.
//
// Input: the file, then optionally PART_SEPARATOR and local ids to fetch (u32 LE). The first
// and last document of every block and the first ids of the store are fetched too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "directories/directory.h"
#include "fuzz_support.h"
#include "schema.h"
#include "segment/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = kavori::fuzz::split_parts({data, size}, 2);
  const auto& scratch = kavori::fuzz::ScratchDir::get();
  scratch.write("input.store", parts[0]);

  const kavori::FsDirectory dir(scratch.path());
  auto file = dir.open_lazy("input.store");
  if (!file) kavori::fuzz::fail("the scratch file opens");
  auto store = kavori::StoreReader::open(*file, 2);
  if (!store) return 0;
  const kavori::StoreReader& s = **store;
  kavori::fuzz::check(s.block_index().size() * kavori::StoreBlockEntry::LEN <= parts[0].size(),
                      "no more block entries than the bytes hold");

  std::vector<std::uint32_t> ids;
  if (parts.size() > 1) ids = kavori::fuzz::u32_values(parts[1]);
  for (const auto& b : s.block_index()) {
    ids.push_back(b.first_doc);
    ids.push_back(b.first_doc + b.num_docs - 1);
  }
  // The stored count is not trusted to bound the walk.
  for (std::uint32_t id = 0; id < std::min<std::uint32_t>(s.num_docs(), 16); ++id) {
    ids.push_back(id);
  }

  // In id order, so that each block is read about once (file reads dominate a run).
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const kavori::Schema schema;
  for (std::uint32_t id : ids) {
    auto doc = s.get(id, schema);
    if (doc && *doc) {
      kavori::fuzz::check(id < s.num_docs(), "only ids below the count have a document");
    }
  }
  kavori::fuzz::check(s.cached_blocks() <= 2, "the block cache keeps its capacity");
  return 0;
}
