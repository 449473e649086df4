#pragma once
// Every cursor step of a boolean query, over any cursors: the next doc that all of its must
// clauses hold (the leapfrog), or without must clauses the lowest doc of its should clauses,
// each candidate judged by the must-not clauses; the should clauses brought up to a match;
// the score of a match in clause order; the moves of advance() and seek(). The generic
// BooleanScorer runs them over its child scorers, and the term evaluation over its postings
// cursors (its algorithms too, for each step they take as it is), so the two make the same
// cursor calls by construction.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "query/score_sum.h"
#include "structures/postings/terminated.h"

namespace kavori {

// The cursors of a list of clauses as these steps see them: how many there are, and for
// cursor i its doc, its seek (which returns where it lands), its advance and the score of
// the posting it stands on.
template <typename C>
concept Cursors = requires(const C& cursors, std::size_t i, std::uint32_t target) {
  { cursors.size() } -> std::convertible_to<std::size_t>;
  { cursors.doc(i) } -> std::convertible_to<std::uint32_t>;
  { cursors.seek(i, target) } -> std::convertible_to<std::uint32_t>;
  cursors.advance(i);
  { cursors.score(i) } -> std::convertible_to<float>;
};

// An empty list of clauses, for the steps of a query that has none of a kind.
struct NoCursors {
  [[nodiscard]] static constexpr std::size_t size() { return 0; }
  [[nodiscard]] static std::uint32_t doc(std::size_t) { return TERMINATED; }
  static std::uint32_t seek(std::size_t, std::uint32_t) { return TERMINATED; }
  static void advance(std::size_t) {}
  [[nodiscard]] static float score(std::size_t) { return 0.0f; }
};

// The three clause lists of a boolean query as the steps of a scorer see them: each call
// gives that list's cursors as they stand, so that a step takes a list only when it walks it.
template <typename L>
concept ClauseLists = requires(const L& lists) {
  { lists.must() } -> Cursors;
  { lists.should() } -> Cursors;
  { lists.must_not() } -> Cursors;
};

// The must-not test: true when a cursor holds `doc`. Each is sought to it in order, up to
// the first that does.
template <Cursors X>
[[gnu::always_inline]] inline bool any_holds(const X& must_not, std::uint32_t doc) {
  for (std::size_t i = 0, n = must_not.size(); i < n; ++i) {
    if (must_not.seek(i, doc) == doc) return true;
  }
  return false;
}

// Brings the should cursors up to a match: each one below `doc` is sought to it.
template <Cursors S>
[[gnu::always_inline]] inline void bring_up(const S& should, std::uint32_t doc) {
  for (std::size_t i = 0, n = should.size(); i < n; ++i) {
    if (should.doc(i) < doc) should.seek(i, doc);
  }
}

// The score walk: adds to `total`, in list order, the score of every cursor that stands on
// `doc`.
template <Cursors C>
[[gnu::always_inline]] inline void add_scores(ClauseScoreSum& total, const C& cursors,
                                              std::uint32_t doc) {
  for (std::size_t i = 0, n = cursors.size(); i < n; ++i) {
    if (cursors.doc(i) == doc) total.add(cursors.score(i));
  }
}

// The score of a match: the f32 sum of the scores of the must cursors and then the should
// cursors that stand on `doc`, in clause order. Must-not cursors never count.
template <ClauseLists L>
[[nodiscard, gnu::always_inline]] inline float match_score(const L& lists, std::uint32_t doc) {
  ClauseScoreSum total;
  add_scores(total, lists.must(), doc);
  add_scores(total, lists.should(), doc);
  return total.value();
}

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

// The first doc at or above `from` that every must cursor holds and no must-not cursor
// holds (any_holds); TERMINATED when there is none.
// The pass starts from the first cursor's doc, which finds the same match as starting from
// the largest doc (no cursor can hold a common doc below its own position) with fewer
// calls; a rejected candidate advances every must cursor, and the next pass starts above
// it. The candidate never falls below `from`, even for cursors that report a lower doc
// (only damaged data can make them), so each result lies above the last one rejected and
// the steps end.
template <Cursors M, Cursors X>
std::uint32_t next_must_match(const M& must, const X& must_not, std::uint32_t from) {
  for (;;) {
    const std::uint32_t first = must.doc(0);
    std::uint32_t c = std::max(from, first);
    if (c == TERMINATED) return TERMINATED;
    const std::size_t agreed = c == first ? 1 : 0;  // the first cursor already stands on c
    c = leapfrog(must, c, agreed, agreed);
    if (c == TERMINATED || !any_holds(must_not, c)) return c;
    for (std::size_t i = 0, n = must.size(); i < n; ++i) must.advance(i);
    from = c + 1;  // c < TERMINATED here, so no overflow
  }
}

// Without must clauses: the lowest doc at or above `from` of the should cursors (each below
// `from` first sought to it) that no must-not cursor holds; TERMINATED when there is none.
// A rejected candidate moves every should cursor at or below it past it, and the next
// round starts above it; a cursor that reports a doc below `from` (damaged data only) does
// not count, so each result lies above the last one rejected and the steps end.
template <Cursors S, Cursors X>
std::uint32_t next_should_match(const S& should, const X& must_not, std::uint32_t from) {
  for (;;) {
    std::uint32_t c = TERMINATED;
    for (std::size_t i = 0, n = should.size(); i < n; ++i) {
      std::uint32_t d = should.doc(i);
      if (d < from) d = should.seek(i, from);
      if (d >= from && d < c) c = d;
    }
    if (c == TERMINATED || !any_holds(must_not, c)) return c;
    for (std::size_t i = 0, n = should.size(); i < n; ++i) {
      if (should.doc(i) <= c) should.seek(i, c + 1);
    }
    from = c + 1;
  }
}

// The next match at or above `from`: with must cursors, their next match, to which the
// should cursors are then brought up (so that each adds its score on exactly the matches
// whose document it holds); otherwise the next should match; TERMINATED without either.
template <ClauseLists L>
std::uint32_t next_match(const L& lists, std::uint32_t from) {
  if (lists.must().size() != 0) {
    const std::uint32_t c = next_must_match(lists.must(), lists.must_not(), from);
    if (c != TERMINATED) bring_up(lists.should(), c);
    return c;
  }
  if (lists.should().size() == 0) return TERMINATED;
  return next_should_match(lists.should(), lists.must_not(), from);
}

// advance() from the match `doc` (TERMINATED stays): every must cursor advances, or without
// must cursors every should cursor that stands on it; then the next match above it.
template <ClauseLists L>
[[gnu::always_inline]] inline std::uint32_t advance_match(const L& lists, std::uint32_t doc) {
  if (doc == TERMINATED) return TERMINATED;
  if (const auto must = lists.must(); must.size() != 0) {
    for (std::size_t i = 0, n = must.size(); i < n; ++i) must.advance(i);
  } else {
    const auto should = lists.should();
    for (std::size_t i = 0, n = should.size(); i < n; ++i) {
      if (should.doc(i) == doc) should.advance(i);
    }
  }
  return next_match(lists, doc + 1);
}

// seek(target) from the match `doc`: never backwards (a doc at or above the target, and
// TERMINATED, stays); otherwise every must and should cursor is sought to the target, then
// the next match at or above it.
template <ClauseLists L>
[[gnu::always_inline]] inline std::uint32_t seek_match(const L& lists, std::uint32_t doc,
                                                       std::uint32_t target) {
  if (doc >= target) return doc;
  const auto must = lists.must();
  for (std::size_t i = 0, n = must.size(); i < n; ++i) must.seek(i, target);
  const auto should = lists.should();
  for (std::size_t i = 0, n = should.size(); i < n; ++i) should.seek(i, target);
  return next_match(lists, target);
}

}  // namespace kavori
