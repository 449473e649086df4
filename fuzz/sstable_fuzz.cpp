// A term dictionary (".terms") from arbitrary bytes, opened from a file and looked up: every
// open and every lookup gives a value or an error, never a fault, a hang or a reservation
// beyond what the bytes hold.
//
// Input: the file, then optionally PART_SEPARATOR-separated keys to look up. The first keys
// of the block and sparse indexes are looked up too, so every block is loaded.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "directories/directory.h"
#include "fuzz_support.h"
#include "structures/sstable.h"

namespace {

void look_up(const kavori::SSTable& table, kavori::fuzz::Bytes key) {
  auto info = table.get(key);
  if (info && *info && (*info)->is_inline()) {
    auto postings = (*info)->inline_postings();
    if (postings) {
      kavori::fuzz::check(postings->docs.size() == postings->term_freqs.size(),
                          "inline postings come in pairs");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = kavori::fuzz::split_parts({data, size}, 64);
  const auto& scratch = kavori::fuzz::ScratchDir::get();
  scratch.write("input.terms", parts[0]);

  const kavori::FsDirectory dir(scratch.path());
  auto file = dir.open_lazy("input.terms");
  if (!file) kavori::fuzz::fail("the scratch file opens");
  auto table = kavori::SSTable::open(*file, 2);
  if (!table) return 0;
  const kavori::SSTable& t = **table;

  // In key order, so that each block is read about once (file reads dominate a run).
  std::vector<kavori::fuzz::Bytes> keys(parts.begin() + 1, parts.end());
  for (const auto& e : t.block_index()) keys.emplace_back(e.first_key.begin(), e.first_key.end());
  for (const auto& e : t.sparse_index()) keys.emplace_back(e.key.begin(), e.key.end());
  std::sort(keys.begin(), keys.end(), [](kavori::fuzz::Bytes a, kavori::fuzz::Bytes b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  for (const auto& key : keys) look_up(t, key);
  kavori::fuzz::check(!t.load_block(t.block_index().size()), "a block past the index is refused");
  kavori::fuzz::check(t.cached_blocks() <= 2, "the block cache keeps its capacity");
  return 0;
}
