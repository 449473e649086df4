#pragma once
// The block kernels of the term evaluation: plain functions over the ascending doc arrays
// of two decoded blocks, with no cursor in sight, so that they can be tested against
// scalar loops on arrays alone.
//   - the two-array merge (merge_steps, merge_run): the positions at which two arrays
//     agree, as the leapfrog of two must cursors finds them;
//   - the two-array exclusion (exclusion_steps, exclusion_run): the docs of one array
//     that the other lacks, as a must-not cursor's seeks to each of them decide;
//   - with SSE2, the four-by-four comparison (FourByFour) that both runs take four docs
//     of each array at a time with, and the lane lists (store_lanes) that turn its masks
//     into positions.
// Why each run finds what its steps find is argued above it. Every kernel reads only
// inside the bounds it is given, and moves its positions forward only.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "structures/postings/posting.h"

namespace kavori::term_eval {

// Matches (or docs kept) per run of the merge and the exclusion: the room of their
// position arrays.
constexpr std::size_t MERGE_RUN = 128;

// `steps` steps of a merge of two ascending doc arrays from position i of `da` and j of
// `db`, steps <= min(a's length - i, b's length - j) so that every read is inside them: each
// step moves on past the smaller doc, or past both when they agree, and records where they
// agreed, with no branch on the docs. Returns the number of matches; `last_match` tells
// whether the last step was one.
[[gnu::always_inline]] inline std::size_t merge_steps(const std::uint32_t* da,
                                                      const std::uint32_t* db, std::size_t& i,
                                                      std::size_t& j, std::size_t steps,
                                                      std::uint32_t* at_a, std::uint32_t* at_b,
                                                      bool& last_match) {
  std::size_t k = 0;
  std::size_t p = i;
  std::size_t q = j;
  bool agree = false;
  for (std::size_t s = 0; s < steps; ++s) {
    const std::uint32_t x = da[p];
    const std::uint32_t y = db[q];
    at_a[k] = static_cast<std::uint32_t>(p);
    at_b[k] = static_cast<std::uint32_t>(q);
    agree = x == y;
    k += static_cast<std::size_t>(agree);
    p += static_cast<std::size_t>(x <= y);
    q += static_cast<std::size_t>(y <= x);
  }
  i = p;
  j = q;
  last_match = agree;
  return k;
}

#if KV_POSTINGS_SSE2
// For each mask of four lanes: the numbers of its set lanes, lowest first (then zeros), and
// how many there are.
struct LaneList {
  std::array<std::array<std::uint32_t, 4>, 16> lanes;
  std::array<std::uint8_t, 16> count;
};

constexpr LaneList make_lane_list() {
  LaneList list{};
  for (std::uint32_t m = 0; m < 16; ++m) {
    std::uint8_t n = 0;
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
      if (m & (1u << lane)) list.lanes[m][n++] = lane;
    }
    list.count[m] = n;
  }
  return list;
}

inline constexpr LaneList LANE_LIST = make_lane_list();

// Stores at out[k..k + 4) the positions `from` + lane of the set lanes of `mask` (the slots
// after them get junk) and returns how many there are.
[[gnu::always_inline]] inline std::size_t store_lanes(std::uint32_t* out, std::size_t from,
                                                      unsigned mask) {
  const __m128i lanes =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(LANE_LIST.lanes[mask].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_add_epi32(lanes, _mm_set1_epi32(static_cast<int>(from))));
  return LANE_LIST.count[mask];
}

// Four docs of x against four of y in all four rotations: e[r] has lane l of x against lane
// l + r (mod 4) of y, all ones where they are equal.
struct FourByFour {
  __m128i e[4];

  [[gnu::always_inline]] FourByFour(__m128i x, __m128i y)
      : e{_mm_cmpeq_epi32(x, y), _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, _MM_SHUFFLE(0, 3, 2, 1))),
          _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, _MM_SHUFFLE(1, 0, 3, 2))),
          _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, _MM_SHUFFLE(2, 1, 0, 3)))} {}

  // The lanes of x equal to some lane of y, as a four-bit mask.
  [[nodiscard, gnu::always_inline]] unsigned in_x() const {
    return mask_of(_mm_or_si128(_mm_or_si128(e[0], e[1]), _mm_or_si128(e[2], e[3])));
  }
  // The lanes of y equal to some lane of x: e[r] turned back by r.
  [[nodiscard, gnu::always_inline]] unsigned in_y() const {
    return mask_of(
        _mm_or_si128(_mm_or_si128(e[0], _mm_shuffle_epi32(e[1], _MM_SHUFFLE(2, 1, 0, 3))),
                     _mm_or_si128(_mm_shuffle_epi32(e[2], _MM_SHUFFLE(1, 0, 3, 2)),
                                  _mm_shuffle_epi32(e[3], _MM_SHUFFLE(0, 3, 2, 1)))));
  }

 private:
  [[gnu::always_inline]] static unsigned mask_of(__m128i v) {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(v)));
  }
};
#endif

// A run of the merge of merge_steps, from position i of `da` (length la) and j of `db`
// (length lb), i < la and j < lb: at most MERGE_RUN matches recorded in `at_a` and `at_b`
// (MERGE_RUN slots each), and the merge goes on until one array is passed or the run is
// full. With SSE2 four docs of each array are compared at a time, in all four rotations;
// the four whose last doc is lower are passed (both when they agree), while more than four
// docs are left in each; the rest are merge steps. Each match lies in one pair of fours
// that the walk compares, so it is found once, and the merge steps from where the walk
// stops meet the docs above the ones it passed, so they find the matches it did not and
// end where the merge from (i, j) would end, with the same `last_match`.
[[gnu::always_inline]] inline std::size_t merge_run(const std::uint32_t* da,
                                                    const std::uint32_t* db, std::size_t& i,
                                                    std::size_t& j, std::size_t la, std::size_t lb,
                                                    std::uint32_t* at_a, std::uint32_t* at_b,
                                                    bool& last_match) {
  std::size_t k = 0;
#if KV_POSTINGS_SSE2
  std::size_t p = i;
  std::size_t q = j;
  while (p + 4 < la && q + 4 < lb && k <= MERGE_RUN - 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(da + p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(db + q));
    const FourByFour equal(x, y);
    const unsigned ma = equal.in_x();
    const unsigned mb = equal.in_y();
    store_lanes(at_a + k, p, ma);
    k += store_lanes(at_b + k, q, mb);
    const std::uint32_t last_a = da[p + 3];
    const std::uint32_t last_b = db[q + 3];
    p += 4 * static_cast<std::size_t>(last_a <= last_b);
    q += 4 * static_cast<std::size_t>(last_b <= last_a);
  }
  i = p;
  j = q;
#endif
  const std::size_t steps = std::min({la - i, lb - j, MERGE_RUN - k});
  return k + merge_steps(da, db, i, j, steps, at_a + k, at_b + k, last_match);
}

// `steps` steps of the walk of a must cursor's ascending docs `da` from position i against
// a must-not cursor's `dx` from position q, as the must-not cursor's seeks to each must doc
// move it, steps <= min(a's length - i, x's length - q) so that every read is inside them:
// a doc below the must-not doc is kept (recorded in `kept`), one equal to it is passed
// over, and the must-not cursor moves on past a doc below the must doc; no branch on the
// docs. Returns the number kept.
[[gnu::always_inline]] inline std::size_t exclusion_steps(const std::uint32_t* da,
                                                          const std::uint32_t* dx, std::size_t& i,
                                                          std::size_t& q, std::size_t steps,
                                                          std::uint32_t* kept) {
  std::size_t k = 0;
  std::size_t p = i;
  std::size_t r = q;
  for (std::size_t s = 0; s < steps; ++s) {
    const std::uint32_t x = da[p];
    const std::uint32_t y = dx[r];
    kept[k] = static_cast<std::uint32_t>(p);
    k += static_cast<std::size_t>(x < y);
    p += static_cast<std::size_t>(x <= y);
    r += static_cast<std::size_t>(y < x);
  }
  i = p;
  q = r;
  return k;
}

// A run of the walk of exclusion_steps, from position i of `da` (length la) and q of `dx`
// (length lx), i < la and q < lx: at most MERGE_RUN docs kept (`kept` has MERGE_RUN slots),
// and the walk goes on until one array is passed or the run is full. With SSE2 four docs
// of each array are compared at a time, in all four rotations, and the four whose last doc
// is lower are passed (both when they agree) while more than four docs are left in each;
// a must four, once passed, is decided: its docs equal to none of the must-not docs it
// was compared with are kept (a must-not doc equal to one lies in those). Where the fours
// stop, the docs of the must four up to the last one found equal are decided too (they are
// below the must-not docs left); the walk's steps go on from there, meet the docs above
// those passed, and end where the walk from (i, q) would end.
[[gnu::always_inline]] inline std::size_t exclusion_run(const std::uint32_t* da,
                                                        const std::uint32_t* dx, std::size_t& i,
                                                        std::size_t& q, std::size_t la,
                                                        std::size_t lx, std::uint32_t* kept) {
  std::size_t k = 0;
#if KV_POSTINGS_SSE2
  std::size_t p = i;
  std::size_t r = q;
  unsigned found = 0;  // the lanes of the four at p equal to a must-not doc met so far
  while (p + 4 < la && r + 4 < lx && k <= MERGE_RUN - 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(da + p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dx + r));
    found |= FourByFour(x, y).in_x();
    const std::uint32_t last_a = da[p + 3];
    const std::uint32_t last_x = dx[r + 3];
    // All ones when the must four is passed.
    const unsigned passed = 0u - static_cast<unsigned>(last_a <= last_x);
    k += store_lanes(kept + k, p, ~found & passed & 0xF);
    found &= ~passed;
    p += 4 * static_cast<std::size_t>(last_a <= last_x);
    r += 4 * static_cast<std::size_t>(last_x <= last_a);
  }
  if (found != 0) {
    const unsigned decided = (2u << (std::bit_width(found) - 1)) - 1;
    k += store_lanes(kept + k, p, ~found & decided);
    p += static_cast<std::size_t>(std::bit_width(found));
  }
  i = p;
  q = r;
#endif
  const std::size_t steps = std::min({la - i, lx - q, MERGE_RUN - k});
  return k + exclusion_steps(da, dx, i, q, steps, kept + k);
}

}  // namespace kavori::term_eval
