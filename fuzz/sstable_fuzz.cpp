// A term dictionary (".terms") from arbitrary bytes, opened from a file and looked up: every
// open and every lookup gives a value or an error, never a fault, a hang or a reservation
// beyond what the bytes hold.
//
// Input: the file, then optionally PART_SEPARATOR-separated keys to look up. The first keys
// of the block and sparse indexes are looked up too, so every block is loaded.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "directories/directory.h"
#include "fuzz_support.h"
#include "structures/block_index.h"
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

  // In key order, so that each block is read about once (file reads dominate a run). Prefix
  // compression lets a few bytes stand for a long first key, so the first keys are taken
  // only while they stay within a few times the input.
  std::vector<kavori::fuzz::Bytes> keys(parts.begin() + 1, parts.end());
  std::vector<std::vector<std::uint8_t>> first_keys;  // moved buffers stay where they are
  std::size_t key_bytes = 0;
  for (std::size_t i = 0; i < t.block_index().size(); ++i) {
    std::vector<std::uint8_t> first_key;
    t.block_index().first_key(i, first_key);
    key_bytes += first_key.size();
    if (key_bytes > 8 * size + 4096) break;
    first_keys.push_back(std::move(first_key));
    keys.emplace_back(first_keys.back());
  }
  for (const auto& e : t.sparse_index()) keys.emplace_back(e.key.begin(), e.key.end());
  std::sort(keys.begin(), keys.end(), [](kavori::fuzz::Bytes a, kavori::fuzz::Bytes b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  for (const auto& key : keys) look_up(t, key);
  kavori::fuzz::check(!t.load_block(t.block_index().size()), "a block past the index is refused");
  kavori::fuzz::check(t.cached_blocks() <= 2, "the block cache keeps its capacity");
  return 0;
}
