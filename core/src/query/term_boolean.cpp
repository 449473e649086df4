#include "query/term_boolean.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "query/collector.h"

namespace kavori {
namespace {

using Clauses = TermBooleanScorer::Clauses;

// Documents per window of the should evaluation: the accumulators (8 KiB) and the match
// bits stay in the first-level cache. Must be a power of two.
constexpr std::uint32_t WINDOW = 2048;

// The one test by which pruning passes a document over, and why that loses no hit.
//
// A document's score is an f32 sum, from 0, of at most n clause scores, each non-negative
// and at most its clause's bound (Bm25Weight::max_score covers the rounding of the score
// itself). Each of the n additions rounds up by at most a factor 1 + u (u = 2^-24), and
// (1 + u)^n < 1 + 2nu for every n that fits in memory, so the f32 sum is at most the real
// sum of the bounds times `margin` = 1 + 4(n + 2)u, whose spare terms also cover the double
// arithmetic of the bound. Once the collector is full, a hit enters only with a score
// strictly above its threshold; so when bound * margin is at most the threshold, no
// document whose bound that is can enter, and not scoring it changes no hit.
//
// The threshold only rises while a segment is searched, so one taken earlier (refreshed
// after each offered hit) is never above the collector's own.
class EntryBar {
 public:
  // For scores summed from at most `clauses` clause scores after the first exact part.
  explicit EntryBar(std::size_t clauses)
      : margin_(1.0 + static_cast<double>(clauses + 2) * 0x1p-22) {}

  void update(const TopKCollector& collector) {
    open_ = !collector.full();
    threshold_ = static_cast<double>(collector.threshold());
  }

  // False only when no document whose score is at most `bound` can enter the collector.
  [[nodiscard]] bool would_enter(double bound) const {
    return open_ || !(bound * margin_ <= threshold_);
  }

 private:
  double margin_;
  double threshold_ = 0.0;
  bool open_ = true;
};

// True when a clause holds `doc`: each is sought to it in order, up to the first that does
// (BooleanScorer's exclusion by must-not clauses).
bool any_holds(Clauses& clauses, std::uint32_t doc) {
  for (auto& c : clauses) {
    if (c.postings.seek(doc) == doc) return true;
  }
  return false;
}

// Seeks every cursor below `doc` to it.
void bring_up(Clauses& clauses, std::uint32_t doc) {
  for (auto& c : clauses) {
    if (c.postings.doc() < doc) c.postings.seek(doc);
  }
}

// The must cursors, their count fixed at compile time for the common queries (N = 1 or 2)
// or not (N = 0), so that the loops over them unroll.
template <std::size_t N>
class MustClauses {
 public:
  explicit MustClauses(Clauses& must) : data_(must.data()), n_(N == 0 ? must.size() : N) {}
  [[nodiscard]] std::size_t size() const { return N == 0 ? n_ : N; }
  [[nodiscard]] TermClause& operator[](std::size_t i) const { return data_[i]; }
  [[nodiscard]] TermClause* begin() const { return data_; }
  [[nodiscard]] TermClause* end() const { return data_ + size(); }

 private:
  TermClause* data_;
  std::size_t n_;
};

// The leapfrog of BooleanScorer::find_next_match over the must cursors: from candidate `c`,
// on which `agreed` (0 or 1) of them already stand, seek them in turn, starting with cursor
// `start` (the one after those), to the candidate; one that overtakes it raises the
// candidate, and the pass is over once every cursor in a row has been sought to it without
// overtaking it. Returns that common doc, or TERMINATED when a cursor runs out. The
// candidate only grows, so the pass ends; every cursor stands on the result.
template <std::size_t N>
std::uint32_t leapfrog(const MustClauses<N>& must, std::uint32_t c, std::size_t start,
                       std::size_t agreed) {
  const std::size_t n = must.size();
  for (std::size_t i = start; agreed < n; i = i + 1 == n ? 0 : i + 1) {
    const std::uint32_t d = must[i].postings.seek(c);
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

// Matches per run of the two-cursor merge.
constexpr std::size_t MERGE_RUN = 128;
// Two must lists are merged block against block only while neither has more than this many
// times the blocks of the other (see collect_must).
constexpr std::size_t MERGE_DENSITY_RATIO = 4;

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

// The collector's own test, taken before the call: may_enter(score) is false only when
// the collector, as it stands, would drop a hit of that score (when it is full, a score at
// most its threshold; a NaN threshold lets everything through, as the heap's NaN root
// gives way to any other score). Exact, no margin: refreshed after every hit offered.
class OfferGate {
 public:
  explicit OfferGate(const TopKCollector& collector) { update(collector); }

  void update(const TopKCollector& collector) {
    bar_ = collector.full() ? collector.threshold() : std::numeric_limits<float>::quiet_NaN();
  }

  [[nodiscard]] bool may_enter(float score) const { return !(score <= bar_); }

 private:
  float bar_;
};

// Marks of a window's matches: one byte per document, MARKED or 0, stored without reading
// (a bit set would make every posting wait for the one before it in the same word).
constexpr std::uint8_t MARKED = 1;

// The marks of 64 documents from `marks` as bits, document i of them bit i; the marks are
// cleared. Eight at a time: the product gathers the low bits of eight bytes (byte k at bit
// 56 + k; no two partial products meet, so nothing carries).
inline std::uint64_t take_marks(std::uint8_t* marks) {
  std::uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) {
    std::uint64_t eight;
    std::memcpy(&eight, marks + 8 * k, sizeof eight);
    if constexpr (std::endian::native == std::endian::big) eight = std::byteswap(eight);
    bits |= ((eight * 0x0102040810204080u) >> 56) << (8 * k);
  }
  std::memset(marks, 0, 64);
  return bits;
}

// One clause's part of a window [base, end), base <= the clause's doc: each of its
// postings below `end` adds its score to acc[doc - base] and marks the doc. The postings
// are read from the decoded blocks, and the cursor is moved as its advance() calls would
// move it: within a block, then advance() at the block's end, which decodes the next one.
inline void add_window_scores(TermClause& clause, std::uint32_t base, std::uint32_t end, float* acc,
                              std::uint8_t* marks) {
  BlockPostingIterator& p = clause.postings;
  const Bm25Weight& weight = clause.weight;
  while (p.doc() < end) {
    // Here the cursor stands on a posting of a non-empty block.
    const std::uint32_t* const docs = p.block_docs().data();
    const std::uint32_t* const tfs = p.block_term_freqs().data();
    const std::size_t len = p.block_docs().size();
    const std::size_t from = p.position();
    // The block's TERMINATED slot ends the search, so `to` <= len.
    const std::size_t to = docs[len - 1] < end ? len : first_doc_at_or_above(docs, from, end);
    for (std::size_t k = from; k < to; ++k) {
      const std::uint32_t i = docs[k] - base;
      acc[i] += weight.score(tfs[k]);
      marks[i] = MARKED;
    }
    if (to < len) {
      p.move_within_block(to);
      return;
    }
    p.move_within_block(len - 1);
    p.advance();
  }
}

}  // namespace

TermBooleanScorer::TermBooleanScorer(Clauses must, Clauses should, Clauses must_not, bool pruning)
    : must_(std::move(must)),
      should_(std::move(should)),
      must_not_(std::move(must_not)),
      pruning_(pruning) {
  find_next_match(0);
}

[[gnu::always_inline]] inline bool TermBooleanScorer::excluded(std::uint32_t candidate) {
  // None and one must-not clause are the common cases: no call, or its seek inline.
  if (must_not_.empty()) return false;
  if (must_not_.size() == 1) return must_not_[0].postings.seek(candidate) == candidate;
  return any_holds(must_not_, candidate);
}

// The steps of BooleanScorer::find_next_match over the must cursors (see there for why
// they end and never go backwards), in the same order, so the cursors see the same calls.
std::uint32_t TermBooleanScorer::next_must_match(std::uint32_t from) {
  const MustClauses<0> must(must_);
  for (;;) {
    const std::uint32_t first = must[0].postings.doc();
    std::uint32_t c = std::max(from, first);
    if (c == TERMINATED) return TERMINATED;
    const std::size_t agreed = c == first ? 1 : 0;
    c = leapfrog(must, c, agreed, agreed);
    if (c == TERMINATED || !excluded(c)) return c;
    for (auto& m : must) m.postings.advance();
    from = c + 1;  // c < TERMINATED here
  }
}

// The same steps after a match or a rejection at `previous`, on which every must cursor
// stands: they all advance, and the first one's new doc, above `previous`, is the candidate
// on which it already stands, so the pass starts with the second.
template <std::size_t N>
[[gnu::always_inline]] inline std::uint32_t TermBooleanScorer::next_must_match_after(
    std::uint32_t previous) {
  const MustClauses<N> must(must_);
  for (;;) {
    std::uint32_t c = must[0].postings.advance();
    for (std::size_t i = 1; i < must.size(); ++i) must[i].postings.advance();
    if (c == TERMINATED) return TERMINATED;
    if (c <= previous) [[unlikely]] {  // never from these cursors; the general steps
      return next_must_match(previous + 1);
    }
    c = leapfrog(must, c, 1, 1);
    if (c == TERMINATED || !excluded(c)) return c;
    previous = c;
  }
}

std::uint32_t TermBooleanScorer::find_next_match(std::uint32_t from) {
  if (!must_.empty()) {
    const std::uint32_t c = next_must_match(from);
    if (c != TERMINATED) bring_up(should_, c);
    return doc_ = c;
  }
  if (should_.empty()) return doc_ = TERMINATED;
  for (;;) {
    std::uint32_t c = TERMINATED;
    for (auto& s : should_) {
      std::uint32_t d = s.postings.doc();
      if (d < from) d = s.postings.seek(from);
      if (d >= from && d < c) c = d;
    }
    if (c == TERMINATED) return doc_ = TERMINATED;
    if (!any_holds(must_not_, c)) return doc_ = c;
    for (auto& s : should_) {
      if (s.postings.doc() <= c) s.postings.seek(c + 1);
    }
    from = c + 1;
  }
}

float TermBooleanScorer::score_at(std::uint32_t d) {
  float total = 0.0f;
  for (const auto& m : must_) {
    if (m.postings.doc() == d) total += m.weight.score(m.postings.term_freq());
  }
  for (const auto& s : should_) {
    if (s.postings.doc() == d) total += s.weight.score(s.postings.term_freq());
  }
  return total;
}

float TermBooleanScorer::score() { return score_at(doc_); }

std::uint32_t TermBooleanScorer::advance() {
  if (doc_ == TERMINATED) return TERMINATED;
  if (!must_.empty()) {
    for (auto& m : must_) m.postings.advance();
  } else {
    for (auto& s : should_) {
      if (s.postings.doc() == doc_) s.postings.advance();
    }
  }
  return find_next_match(doc_ + 1);
}

std::uint32_t TermBooleanScorer::seek(std::uint32_t target) {
  if (doc_ >= target) return doc_;
  for (auto& m : must_) m.postings.seek(target);
  for (auto& s : should_) s.postings.seek(target);
  return find_next_match(target);
}

bool TermBooleanScorer::should_bounds(std::vector<double>& bounds) const {
  bounds.clear();
  for (const auto& s : should_) {
    if (s.postings.doc() == TERMINATED) {
      bounds.push_back(0.0);  // adds nothing any more
      continue;
    }
    const auto bound = s.weight.max_score();
    if (!bound) return false;
    bounds.push_back(*bound);
  }
  return true;
}

bool TermBooleanScorer::must_bounded() const {
  // The must part of a score is computed exactly; its clauses need only give non-negative,
  // finite scores for the bound of the sum to hold.
  return std::all_of(must_.begin(), must_.end(),
                     [](const TermClause& m) { return m.weight.max_score().has_value(); });
}

void TermBooleanScorer::collect_all(TopKCollector& collector) {
  if (doc_ == TERMINATED) return;
  if (must_.size() == 1) {
    collect_must<1>(collector);
  } else if (must_.size() == 2) {
    collect_must<2>(collector);
  } else if (!must_.empty()) {
    collect_must<0>(collector);
  } else {
    collect_should(collector);
  }
  doc_ = TERMINATED;
}

template <std::size_t N>
void TermBooleanScorer::collect_must(TopKCollector& collector) {
  const MustClauses<N> must(must_);
  // Setup: beside must clauses, the should clauses only add to a match's score, so a match
  // whose must scores plus every should bound cannot enter is not sought in them.
  std::vector<double> bounds;
  const bool prune = pruning_ && !should_.empty() && must_bounded() && should_bounds(bounds);
  const double should_bound = std::accumulate(bounds.begin(), bounds.end(), 0.0);
  EntryBar bar(should_.size());
  bar.update(collector);
  OfferGate gate(collector);
  const bool any_should = !should_.empty();
  // A match with the sum of its must scores: the should scores added, and offered.
  const auto offer = [&](std::uint32_t c, float total) {
    if (any_should) {
      if (prune && !bar.would_enter(static_cast<double>(total) + should_bound)) return;
      bring_up(should_, c);
      for (const auto& s : should_) {
        if (s.postings.doc() == c) total += s.weight.score(s.postings.term_freq());
      }
    }
    if (gate.may_enter(total)) [[unlikely]] {
      collector.collect(c, total);
      gate.update(collector);
      if (prune) bar.update(collector);
    }
  };
  const auto must_score = [&] {
    float total = 0.0f;
    for (const auto& m : must) total += m.weight.score(m.postings.term_freq());
    return total;
  };
  if constexpr (N == 2) {
    // The merge steps through every posting of both blocks. Where one list has far fewer
    // blocks than the other, the leapfrog's seeks pass over most of the denser list (whole
    // blocks through their skip entries) and cost less. Both give the same matches.
    const std::size_t fewer =
        std::min(must[0].postings.num_blocks(), must[1].postings.num_blocks());
    const std::size_t more = std::max(must[0].postings.num_blocks(), must[1].postings.num_blocks());
    if (more <= MERGE_DENSITY_RATIO * fewer) return collect_two_must(offer, must_score);
  } else if (N == 1 && must_not_.size() == 1) {
    return collect_must_but_not(offer, must_score);
  }
  for (std::uint32_t c = doc_; c != TERMINATED;) {
    // Every must cursor stands on c (the leapfrog's result).
    offer(c, must_score());
    c = next_must_match_after<N>(c);
  }
}

// The steps of next_must_match_after<2> from doc_: while the next postings of both cursors
// lie in their decoded blocks, a merge of the blocks' doc arrays finds the matches, which
// are then offered in order with the must scores from the blocks. Over ascending arrays the
// leapfrog's seeks land on the same postings, and when a block holds no further match, the
// cursor whose block ends lower is the first the leapfrog seeks past its block, to the
// other's first doc above that end (from anywhere in its block: a seek past the block does
// not depend on where in it the cursor stands); so every cursor sees the same calls that
// leave a block, and the merge goes on from the same place. The must-not and should
// cursors are sought at the same matches, in the same order.
template <typename Offer, typename MustScore>
void TermBooleanScorer::collect_two_must(const Offer& offer, const MustScore& must_score) {
  const MustClauses<2> must(must_);
  BlockPostingIterator& a = must[0].postings;
  BlockPostingIterator& b = must[1].postings;
  const Bm25Weight& wa = must[0].weight;
  const Bm25Weight& wb = must[1].weight;
  std::array<std::uint32_t, MERGE_RUN> at_a;
  std::array<std::uint32_t, MERGE_RUN> at_b;
  const bool any_must_not = !must_not_.empty();
  offer(doc_, must_score());
  for (;;) {
    // Both cursors stand on a match or a rejected candidate.
    std::uint32_t c;
    std::size_t i = a.position() + 1;
    std::size_t j = b.position() + 1;
    const std::uint32_t* const da = a.block_docs().data();
    const std::uint32_t* const db = b.block_docs().data();
    const std::size_t la = a.block_docs().size();
    const std::size_t lb = b.block_docs().size();
    if (i < la && j < lb) [[likely]] {
      const std::uint32_t* const ta = a.block_term_freqs().data();
      const std::uint32_t* const tb = b.block_term_freqs().data();
      bool last_match = false;
      do {
        const std::size_t k = merge_run(da, db, i, j, la, lb, at_a.data(), at_b.data(), last_match);
        for (std::size_t m = 0; m < k; ++m) {
          const std::uint32_t d = da[at_a[m]];
          if (any_must_not && excluded(d)) continue;
          float total = 0.0f;
          total += wa.score(ta[at_a[m]]);
          total += wb.score(tb[at_b[m]]);
          offer(d, total);
        }
      } while (i < la && j < lb);
      if (last_match) {  // both stand on it; the next step leaves a block
        a.move_within_block(i - 1);
        b.move_within_block(j - 1);
        continue;
      }
      if (i == la) {  // every doc of a's block is below db[j]
        a.move_within_block(la - 1);
        b.move_within_block(j);
        c = leapfrog(must, db[j], 0, 1);
      } else {
        a.move_within_block(i);
        b.move_within_block(lb - 1);
        c = leapfrog(must, da[i], 1, 1);
      }
    } else {
      const std::uint32_t previous = a.doc();
      c = a.advance();
      b.advance();
      if (c == TERMINATED) return;
      if (c <= previous) [[unlikely]] {  // never from these cursors; the general steps
        c = next_must_match(previous + 1);
        if (c == TERMINATED) return;
        offer(c, must_score());
        continue;
      }
      c = leapfrog(must, c, 1, 1);
    }
    if (c == TERMINATED) return;
    if (excluded(c)) continue;
    offer(c, must_score());
  }
}

// collect_must<1>'s loop with one must-not clause: the steps of next_must_match_after<1>
// from doc_. While the must cursor's next doc lies in its block and at or below the end of
// the must-not cursor's block, both blocks' doc arrays are walked as the must-not cursor's
// in-block seeks to each must doc would move it, and the docs kept are offered in order
// with their scores from the block; a must doc above the must-not block, and each step that
// leaves the must block, take the cursor calls as they are.
template <typename Offer, typename MustScore>
void TermBooleanScorer::collect_must_but_not(const Offer& offer, const MustScore& must_score) {
  BlockPostingIterator& a = must_[0].postings;
  BlockPostingIterator& x = must_not_[0].postings;
  const Bm25Weight& wa = must_[0].weight;
  std::array<std::uint32_t, MERGE_RUN> kept;
  offer(doc_, must_score());
  for (;;) {
    // The must cursor stands on a match or a rejected candidate.
    std::size_t i = a.position() + 1;
    std::size_t q = x.position();
    const std::uint32_t* const da = a.block_docs().data();
    const std::uint32_t* const dx = x.block_docs().data();
    const std::size_t la = a.block_docs().size();
    const std::size_t lx = x.block_docs().size();
    if (i < la && q < lx && da[i] <= dx[lx - 1]) [[likely]] {
      const std::uint32_t* const ta = a.block_term_freqs().data();
      do {
        const std::size_t k = exclusion_run(da, dx, i, q, la, lx, kept.data());
        for (std::size_t m = 0; m < k; ++m) {
          float total = 0.0f;
          total += wa.score(ta[kept[m]]);
          offer(da[kept[m]], total);
        }
      } while (i < la && q < lx);
      // The must cursor on the last doc walked; the must-not cursor where the seek to it
      // left it, or on its last doc when every one of them is below that.
      a.move_within_block(i - 1);
      x.move_within_block(q < lx ? q : lx - 1);
      continue;
    }
    const std::uint32_t previous = a.doc();
    std::uint32_t c = a.advance();
    if (c == TERMINATED) return;
    if (c <= previous) [[unlikely]] {  // never from this cursor; the general steps
      c = next_must_match(previous + 1);
      if (c == TERMINATED) return;
      offer(c, must_score());
      continue;
    }
    if (excluded(c)) continue;
    offer(c, must_score());
  }
}

void TermBooleanScorer::collect_should(TopKCollector& collector) {
  std::vector<double> bounds;
  std::optional<double> lowest_bound;  // the smallest clause bound, when every clause has one
  if (pruning_ && should_bounds(bounds)) {
    lowest_bound = *std::min_element(bounds.begin(), bounds.end());
  }
  if (!must_not_.empty()) {
    // Exclusion decides how the should cursors move past a rejected document, so this stays
    // document at a time, as BooleanScorer runs it, until pruning can start: once no clause
    // alone can lift a document in, MaxScore takes over.
    EntryBar bar(should_.size());
    for (std::uint32_t d = doc_; d != TERMINATED; d = advance()) {
      collector.collect(d, score());
      if (!lowest_bound) continue;
      bar.update(collector);
      if (!bar.would_enter(*lowest_bound)) {
        advance();  // the cursors stand at or above the next match
        collect_max_score(collector);
        return;
      }
    }
    return;
  }
  if (collect_windows(collector, lowest_bound)) collect_max_score(collector);
}

bool TermBooleanScorer::collect_windows(TopKCollector& collector,
                                        std::optional<double> lowest_bound) {
  // Each window: clause after clause, every posting inside the window adds its score to
  // the document's accumulator (0 at the start of every window), so each document adds its
  // clauses' scores to 0 in clause order; then the window's matches are offered in document
  // order. The should cursors are only advanced, as BooleanScorer advances them.
  alignas(64) std::array<float, WINDOW> acc{};
  alignas(64) std::array<std::uint8_t, WINDOW> marks{};
  EntryBar bar(should_.size());
  OfferGate gate(collector);
  for (;;) {
    std::uint32_t lo = TERMINATED;
    for (const auto& s : should_) lo = std::min(lo, s.postings.doc());
    if (lo == TERMINATED) return false;
    const std::uint32_t base = lo & ~(WINDOW - 1);
    // Real docs lie below TERMINATED, so the last window ends there.
    const std::uint32_t end = base > TERMINATED - WINDOW ? TERMINATED : base + WINDOW;
    for (auto& s : should_) add_window_scores(s, base, end, acc.data(), marks.data());
    // The matches, each accumulator back to 0 once read.
    for (std::uint32_t w = 0; w < WINDOW; w += 64) {
      for (std::uint64_t m = take_marks(marks.data() + w); m != 0; m &= m - 1) {
        const std::uint32_t i = w + static_cast<std::uint32_t>(std::countr_zero(m));
        const float score = acc[i];
        acc[i] = 0.0f;
        if (gate.may_enter(score)) [[unlikely]] {
          collector.collect(base + i, score);
          gate.update(collector);
        }
      }
    }
    if (lowest_bound) {
      bar.update(collector);
      if (!bar.would_enter(*lowest_bound)) return true;
    }
  }
}

namespace {

// MaxScore over the should clauses (Turtle and Flood): the clauses in increasing order of
// their bounds; the first `essential` of them together cannot lift a document into the
// collector, so documents are drawn from the others (the essential clauses) alone, and the
// first `essential` are only probed at those documents, the highest bound first, while the
// document can still enter.
class MaxScore {
 public:
  // Setup: the order, the running sums of the bounds in it, and the first essential clause
  // for the collector as it stands.
  MaxScore(Clauses& should, const std::vector<double>& bounds, const TopKCollector& collector)
      : should_(should),
        order_(should.size()),
        prefix_(should.size() + 1, 0.0),
        scores_(should.size(), 0.0f),
        present_(should.size(), 0),
        bar_(should.size()) {
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return bounds[a] < bounds[b]; });
    for (std::size_t k = 0; k < order_.size(); ++k) prefix_[k + 1] = prefix_[k] + bounds[order_[k]];
    raise_essential(collector);
  }

  [[nodiscard]] std::size_t essential() const { return essential_; }

  // The lowest doc of the essential clauses, or TERMINATED. With one essential clause and
  // others probed, its docs whose score alone plus the others' bounds cannot enter are
  // passed over first, read from its decoded blocks: for each of them, scoring it and the
  // first test of probe_others would fail, and next() would advance the clause; the cursor
  // moves the same way (within the block, then advance() at its end).
  [[nodiscard]] std::uint32_t next_doc() {
    if (essential_ > 0 && essential_ + 1 == order_.size()) return pass_over_hopeless();
    std::uint32_t d = TERMINATED;
    for (std::size_t j = essential_; j < order_.size(); ++j) {
      d = std::min(d, clause(j).postings.doc());
    }
    return d;
  }

  // Scoring the essential clauses at d: records the score of each that stands on it and
  // returns their sum.
  double score_essential(std::uint32_t d) {
    double known = 0.0;
    for (std::size_t j = essential_; j < order_.size(); ++j) {
      const TermClause& c = clause(j);
      if (c.postings.doc() == d) known += record(j);
    }
    return known;
  }

  // Probing the others at d, the highest bound first: each is sought to d while the score
  // known so far plus the bounds of the clauses not yet probed can still enter. False when
  // d cannot enter.
  bool probe_others(std::uint32_t d, double known) {
    for (std::size_t j = essential_; j-- > 0;) {
      if (!bar_.would_enter(known + prefix_[j + 1])) return false;
      TermClause& c = clause(j);
      if (c.postings.seek(d) == d) known += record(j);
    }
    return true;
  }

  // The score of the document whose clauses were recorded, summed in clause order as the
  // exhaustive evaluation adds them.
  [[nodiscard]] float total() const {
    float total = 0.0f;
    for (std::size_t i = 0; i < scores_.size(); ++i) {
      if (present_[i]) total += scores_[i];
    }
    return total;
  }

  // After a document: forgets its scores, and moves the essential clauses that drew from
  // `drawn_from` on past it.
  void next(std::uint32_t d, std::size_t drawn_from) {
    std::fill(present_.begin(), present_.end(), 0);
    for (std::size_t j = drawn_from; j < order_.size(); ++j) {
      BlockPostingIterator& p = clause(j).postings;
      if (p.doc() == d) p.advance();
    }
  }

  // With the collector's new threshold, the clauses whose bounds together can no longer lift
  // a document in are probed only.
  void raise_essential(const TopKCollector& collector) {
    bar_.update(collector);
    while (essential_ < order_.size() && !bar_.would_enter(prefix_[essential_ + 1])) ++essential_;
  }

 private:
  [[nodiscard]] TermClause& clause(std::size_t j) const { return should_[order_[j]]; }
  double record(std::size_t j) {
    const TermClause& c = clause(j);
    const float s = c.weight.score(c.postings.term_freq());
    scores_[order_[j]] = s;
    present_[order_[j]] = 1;
    return static_cast<double>(s);
  }

  std::uint32_t pass_over_hopeless() {
    TermClause& c = clause(essential_);
    BlockPostingIterator& p = c.postings;
    const double others = prefix_[essential_];
    while (p.doc() != TERMINATED) {
      const std::uint32_t* const docs = p.block_docs().data();
      const std::uint32_t* const tfs = p.block_term_freqs().data();
      const std::size_t len = p.block_docs().size();
      for (std::size_t k = p.position(); k < len; ++k) {
        // The known score as score_essential sums it: 0.0 + the clause's score.
        const double known = 0.0 + static_cast<double>(c.weight.score(tfs[k]));
        if (bar_.would_enter(known + others)) [[unlikely]] {
          p.move_within_block(k);
          return docs[k];
        }
      }
      p.move_within_block(len - 1);
      p.advance();
    }
    return TERMINATED;
  }

  Clauses& should_;
  std::vector<std::size_t> order_;  // clause numbers in increasing order of their bounds
  std::vector<double> prefix_;      // prefix_[k]: the bounds of order_[0, k) together
  std::vector<float> scores_;       // by clause number, for the current document
  std::vector<char> present_;       // by clause number: scores_ holds its score
  EntryBar bar_;
  std::size_t essential_ = 0;  // the position in order_ of the first essential clause
};

}  // namespace

void TermBooleanScorer::collect_max_score(TopKCollector& collector) {
  std::vector<double> bounds;
  should_bounds(bounds);
  MaxScore max_score(should_, bounds, collector);
  for (;;) {
    const std::uint32_t d = max_score.next_doc();
    if (d == TERMINATED) return;
    const std::size_t drawn_from = max_score.essential();
    const double known = max_score.score_essential(d);
    if (max_score.probe_others(d, known) && !any_holds(must_not_, d)) {
      collector.collect(d, max_score.total());
      max_score.raise_essential(collector);
    }
    max_score.next(d, drawn_from);
  }
}

}  // namespace kavori
