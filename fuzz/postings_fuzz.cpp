// A posting list from arbitrary bytes, walked to its end and sought through: the cursor
// never moves backwards, repeats a doc or loops, whatever the blocks hold.
//
// Input: the serialised list, then optionally PART_SEPARATOR and seek targets (u32 LE).

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "structures/postings/posting.h"

using kavori::TERMINATED;
using kavori::fuzz::check;

namespace {

void walk(const kavori::BlockPostingList& list) {
  auto it = list.iterator();
  std::uint32_t prev = 0;
  bool first = true;
  for (std::uint32_t d = it.doc(); d != TERMINATED; d = it.advance()) {
    check(first || d > prev, "advance() moves strictly forward");
    check(it.term_freq() == it.block_term_freqs()[it.position()], "term_freq() is the block's");
    first = false;
    prev = d;
  }
  check(it.doc() == TERMINATED && it.term_freq() == 0, "an exhausted cursor reads (TERMINATED, 0)");
  check(it.advance() == TERMINATED, "an exhausted cursor stays exhausted");
}

void seek_through(const kavori::BlockPostingList& list, const std::vector<std::uint32_t>& targets) {
  auto it = list.iterator();
  for (std::uint32_t target : targets) {
    const std::uint32_t before = it.doc();
    const std::uint32_t got = it.seek(target);
    check(got == it.doc(), "seek() returns doc()");
    check(got >= before, "seek() never moves backwards");
    check(got >= target || got == before, "seek() reaches its target");
    if (got != TERMINATED && (target & 1)) {
      const std::uint32_t next = it.advance();
      check(next > got, "advance() after seek() moves forward");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = kavori::fuzz::split_parts({data, size}, 2);
  auto list = kavori::BlockPostingList::deserialize(parts[0]);
  if (!list) return 0;
  check(list->num_blocks() * 12 <= parts[0].size(), "no more skip entries than the bytes hold");
  walk(*list);

  std::vector<std::uint32_t> targets;
  if (parts.size() > 1) targets = kavori::fuzz::u32_values(parts[1]);
  // Aim at every block's bounds too, as the scorers do.
  for (const auto& skip : list->skips()) {
    targets.push_back(skip.first_doc);
    targets.push_back(skip.last_doc + 1);
  }
  seek_through(*list, targets);

  // Every block on its own.
  auto it = list->iterator();
  for (std::size_t i = 0; i <= list->num_blocks(); ++i) {
    it.load_block(i);
    const auto docs = it.block_docs();
    for (std::size_t k = 1; k < docs.size(); ++k) check(docs[k] > docs[k - 1], "a block ascends");
  }
  return 0;
}
