#pragma once
// The segment search loop and the bounded heap that keeps its best hits.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "error.h"
#include "query/query.h"

namespace kavori {

// One result: a document id (segment-local from search_segment) and its score.
struct Hit {
  std::uint32_t doc = 0;
  float score = 0.0f;

  friend bool operator==(const Hit&, const Hit&) = default;
};

// The key by which hits are ranked: the score, with NaN placed below every other score
// (even -inf, with which it ties). Ranking by this key is a strict weak order on any scores,
// as every sort needs; on scores that are not NaN it is the plain comparison.
[[nodiscard]] inline float rank_key(float score) {
  return score != score ? -std::numeric_limits<float>::infinity() : score;
}

// The merge's order of hits across segments: a before b when its score ranks strictly
// higher; a stable sort by it keeps hits of equal rank in the order given.
[[nodiscard]] inline bool higher_score(const Hit& a, const Hit& b) {
  return rank_key(a.score) > rank_key(b.score);
}

// Best-first order, the order of every result list: the higher-ranked score first; at equal
// rank, the lower document first.
[[nodiscard]] inline bool better_hit(const Hit& a, const Hit& b) {
  if (higher_score(a, b)) return true;
  if (higher_score(b, a)) return false;
  return a.doc < b.doc;
}

// Worst-first order, the heap's: the reverse of best-first.
[[nodiscard]] inline bool worse_hit(const Hit& a, const Hit& b) { return better_hit(b, a); }

// Which hits a collector admits, taken as it stands: every hit while it is open (fewer than
// `k` hits kept and no floor), otherwise only a hit whose score is strictly greater than
// `bar`. The bar of a closed collector is never NaN (NaN ranks lowest, as rank_key says), so
// a NaN score never passes it; +inf, for a limit of 0, admits nothing. An open collector's bar
// is NaN, so that one comparison (may_admit) passes every hit it admits. The one home of the
// collector's admission: TopKCollector::collect decides by it, and so do the evaluations that
// test a score, or a bound on scores, before offering a hit. While a segment is searched it
// only tightens: once closed it stays closed, and the bar only rises (the root's rank only
// rises as better hits replace it, and the floor is fixed).
struct Admission {
  float bar = std::numeric_limits<float>::quiet_NaN();

  [[nodiscard]] static Admission all() { return {}; }
  [[nodiscard]] static Admission above(float bar) { return {bar}; }
  [[nodiscard]] static Admission none() { return above(std::numeric_limits<float>::infinity()); }

  [[nodiscard]] bool open() const { return std::isnan(bar); }
  // Exactly the hits the collector admits.
  [[nodiscard]] bool admits(float score) const { return open() || score > bar; }
  // Every hit the collector admits, and besides them only NaN scores while it is closed (which
  // the collector's own test then drops): one comparison, for the tests made before an offer.
  [[nodiscard]] bool may_admit(float score) const { return !(score <= bar); }
};

// Keeps the best `k` hits offered, given in increasing document order. A binary heap in
// worst-first order: the root is the worst hit kept (lowest score, and among equal lowest
// scores the highest document). A hit is admitted to a full heap only when its score ranks
// strictly higher than the root's, so at a tie the earlier document stays.
// Belongs to one search on one thread.
class TopKCollector {
 public:
  // At most this many hits are reserved up front; a larger limit grows the heap as hits
  // arrive. Limits that a segment cannot fill (up to 2^64 - 1) must not turn into huge
  // allocations, and no stored count is trusted to bound one.
  static constexpr std::uint64_t MAX_RESERVE = 1u << 16;

  // An empty collector keeping at most `k` hits. `max_hits` bounds what the heap can ever
  // hold (the segment's document count); room for min(k, max_hits, MAX_RESERVE) + 1 hits
  // is reserved, one more than the heap holds, so ordinary limits never grow the list.
  explicit TopKCollector(std::uint64_t k, std::uint64_t max_hits = UINT64_MAX);

  // Drops, from now on, every hit that does not rank strictly higher than `floor`, as a
  // full heap whose root had that score would. The whole-index search sets the worst of the
  // best `k` hits of the segments searched before: no hit of a later segment that ranks no
  // higher can reach the merged result, since `k` earlier hits go before it.
  void set_floor(float floor) {
    floor_ = rank_key(floor);
    has_floor_ = true;
    admission_ = admission_now();
  }

  // Offers one hit. One test of the admission when the hit loses.
  void collect(std::uint32_t doc, float score) {
    if (!admission_.admits(score)) return;
    if (heap_.size() >= k_) remove_root();
    push(Hit{doc, score});
    admission_ = admission_now();
  }

  // Which hits collect() admits as the collector stands.
  [[nodiscard]] Admission admission() const { return admission_; }

  // Removes the root (the worst hit kept). The heap must not be empty.
  void pop_min() {
    remove_root();
    admission_ = admission_now();
  }

  // The hits in best-first order; consumes the collector.
  [[nodiscard]] std::vector<Hit> into_sorted_vec() &&;

  [[nodiscard]] std::size_t size() const { return heap_.size(); }
  [[nodiscard]] std::uint64_t limit() const { return k_; }
  // The heap as it stands, root first.
  [[nodiscard]] const std::vector<Hit>& heap() const { return heap_; }

 private:
  void push(Hit hit);
  void remove_root();

  // The admission, derived from the heap and the floor; kept in admission_ after every
  // change of either, so that a hit that loses costs one test.
  [[nodiscard]] Admission admission_now() const {
    if (heap_.size() < k_) return has_floor_ ? Admission::above(floor_) : Admission::all();
    if (k_ == 0) return Admission::none();
    // Only a hit that ranks strictly higher than the root enters: equal scores and NaN stay
    // out, and a NaN root (ranked lowest) gives way to any score above -inf. With a floor
    // too, the hit must pass both: the higher bar (floor_ is -inf without one).
    return Admission::above(std::max(floor_, rank_key(heap_.front().score)));
  }

  std::vector<Hit> heap_;
  std::uint64_t k_;
  float floor_ = -std::numeric_limits<float>::infinity();
  bool has_floor_ = false;
  Admission admission_;
};

// The segment's best `limit` hits for `query`, best first, with segment-local document
// ids. Every match is visited whatever the limit, except for a limit of 0, which no hit can
// enter: the scorer is built and the answer is empty at once. Fails only when the query
// cannot build its scorer; that error is returned unchanged.
[[nodiscard]] Result<std::vector<Hit>> search_segment(const SegmentReader& reader,
                                                      const Query& query, std::uint64_t limit);
// The same, keeping only hits that rank strictly higher than `floor` (see set_floor).
[[nodiscard]] Result<std::vector<Hit>> search_segment(const SegmentReader& reader,
                                                      const Query& query, std::uint64_t limit,
                                                      float floor);

// Sorts hits by higher_score, stably: hits of equal rank keep their order.
void sort_hits_by_score(std::vector<Hit>& hits);

// The search of a whole index: search_segment on each segment in list order with the same
// limit, each segment's hits shifted by its doc_offset (u32, wrapping) and appended, then
// all of them sorted by sort_hits_by_score and cut to `limit`. Since each segment's hits
// come best first and offsets grow, equal scores end in ascending index-wide ids. The first
// segment that fails ends the search with its error, unchanged.
// Only the best `limit` hits are kept from one segment to the next, and once `limit` hits
// are gathered, later segments drop the hits that cannot enter the merged result
// (set_floor), which lets their search prune; the result is the same.
[[nodiscard]] Result<std::vector<Hit>> search_segments(
    std::span<const std::shared_ptr<const SegmentReader>> segments, const Query& query,
    std::uint64_t limit);

}  // namespace kavori
