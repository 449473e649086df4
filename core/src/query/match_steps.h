#pragma once
// The steps by which a boolean query finds its next match, over any cursors: the next doc
// that all of its must clauses hold (the leapfrog), or without must clauses the lowest doc
// of its should clauses, each candidate judged by the must-not clauses. The generic
// BooleanScorer runs them over its child scorers, and the term evaluation over its postings
// cursors, so the two make the same cursor calls by construction.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "structures/postings/terminated.h"

namespace kavori {

// The cursors of a list of clauses as these steps see them: how many there are, and for
// cursor i its doc, its seek (which returns where it lands) and its advance.
template <typename C>
concept Cursors = requires(const C& cursors, std::size_t i, std::uint32_t target) {
  { cursors.size() } -> std::convertible_to<std::size_t>;
  { cursors.doc(i) } -> std::convertible_to<std::uint32_t>;
  { cursors.seek(i, target) } -> std::convertible_to<std::uint32_t>;
  cursors.advance(i);
};

// The leapfrog over the must cursors (at least one): from candidate `c`, on which `agreed`
// (0 or 1) of them already stand, seek them in turn, starting with cursor `start` (the one
// after those), to the candidate; one that overtakes it raises the candidate, and the pass is over
// once every cursor in a row has been sought to it without overtaking it. Returns that common doc,
// or TERMINATED when a cursor runs out. The candidate only grows, so the pass ends; every cursor
// stands on the result. Only the values that seek returns are used, never doc().
template <Cursors M>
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
template <Cursors M, typename Excluded>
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

// Without must clauses: the lowest doc at or above `from` of the should cursors (each below
// `from` first sought to it) that `excluded` does not reject; TERMINATED when there is none.
// A rejected candidate moves every should cursor at or below it past it, and the next
// round starts above it; a cursor that reports a doc below `from` (damaged data only) does
// not count, so each result lies above the last one rejected and the steps end.
template <Cursors S, typename Excluded>
std::uint32_t next_should_match(const S& should, std::uint32_t from, const Excluded& excluded) {
  for (;;) {
    std::uint32_t c = TERMINATED;
    for (std::size_t i = 0; i < should.size(); ++i) {
      std::uint32_t d = should.doc(i);
      if (d < from) d = should.seek(i, from);
      if (d >= from && d < c) c = d;
    }
    if (c == TERMINATED || !excluded(c)) return c;
    for (std::size_t i = 0; i < should.size(); ++i) {
      if (should.doc(i) <= c) should.seek(i, c + 1);
    }
    from = c + 1;
  }
}

}  // namespace kavori
