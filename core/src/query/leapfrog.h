#pragma once
// The steps by which a boolean query finds the next document that all of its must clauses
// hold, over any cursors: the generic BooleanScorer runs them over its child scorers, and
// the term evaluation over its postings cursors, so the two make the same cursor calls by
// construction.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "structures/postings/terminated.h"

namespace kavori {

// The must cursors as these steps see them: how many there are (at least one), and for
// cursor i its doc, its seek (which returns where it lands) and its advance.
template <typename M>
concept MustCursors = requires(const M& must, std::size_t i, std::uint32_t target) {
  { must.size() } -> std::convertible_to<std::size_t>;
  { must.doc(i) } -> std::convertible_to<std::uint32_t>;
  { must.seek(i, target) } -> std::convertible_to<std::uint32_t>;
  must.advance(i);
};

// The leapfrog: from candidate `c`, on which `agreed` (0 or 1) of the cursors already
// stand, seek them in turn, starting with cursor `start` (the one after those), to the
// candidate; one that overtakes it raises the candidate, and the pass is over once every
// cursor in a row has been sought to it without overtaking it. Returns that common doc, or
// TERMINATED when a cursor runs out. The candidate only grows, so the pass ends; every
// cursor stands on the result. Only the values that seek returns are used, never doc().
template <MustCursors M>
[[gnu::always_inline]] inline std::uint32_t leapfrog(const M& must, std::uint32_t c,
                                                     std::size_t start, std::size_t agreed) {
  const std::size_t n = must.size();
  for (std::size_t i = start; agreed < n; i = i + 1 == n ? 0 : i + 1) {
    const std::uint32_t d = must.seek(i, c);
    if (d == TERMINATED) return TERMINATED;
    if (d > c) {
      c = d;
      agreed = 1;
    } else {
      ++agreed;
    }
  }
  return c;
}

// The first doc at or above `from` that every must cursor holds and `excluded` (the
// must-not clauses' test, which seeks them) does not reject; TERMINATED when there is none.
// The pass starts from the first cursor's doc, which finds the same match as starting from
// the largest doc (no cursor can hold a common doc below its own position) with fewer
// calls; a rejected candidate advances every must cursor, and the next pass starts above
// it. The candidate never falls below `from`, even for cursors that report a lower doc
// (only damaged data can make them), so each result lies above the last one rejected and
// the steps end.
template <MustCursors M, typename Excluded>
std::uint32_t next_must_match(const M& must, std::uint32_t from, const Excluded& excluded) {
  for (;;) {
    const std::uint32_t first = must.doc(0);
    std::uint32_t c = std::max(from, first);
    if (c == TERMINATED) return TERMINATED;
    const std::size_t agreed = c == first ? 1 : 0;  // the first cursor already stands on c
    c = leapfrog(must, c, agreed, agreed);
    if (c == TERMINATED || !excluded(c)) return c;
    for (std::size_t i = 0; i < must.size(); ++i) must.advance(i);
    from = c + 1;  // c < TERMINATED here, so no overflow
  }
}

}  // namespace kavori
