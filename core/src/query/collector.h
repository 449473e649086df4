#pragma once
// The segment search loop and the bounded heap that keeps its best hits.

#include <cstddef>
#include <cstdint>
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

// Best-first order, the order of every result list: the higher score first; when neither
// score is greater (equal, or a NaN on either side), the lower document first.
[[nodiscard]] inline bool better_hit(const Hit& a, const Hit& b) {
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  return a.doc < b.doc;
}

// Worst-first order, the heap's: the reverse of best-first.
[[nodiscard]] inline bool worse_hit(const Hit& a, const Hit& b) {
  if (a.score < b.score) return true;
  if (b.score < a.score) return false;
  return a.doc > b.doc;
}

// Keeps the best `k` hits offered, given in increasing document order. A binary heap in
// worst-first order: the root is the worst hit kept (lowest score, and among equal lowest
// scores the highest document). A hit is admitted to a full heap only when its score is
// strictly greater than the root's, so at a tie the earlier document stays.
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

  // Offers one hit. One comparison with the root when the heap is full and the hit loses.
  void collect(std::uint32_t doc, float score) {
    if (heap_.size() >= k_) {
      if (k_ == 0) return;
      if (!(score > heap_.front().score)) return;  // equal scores and NaN stay out
      pop_min();
    }
    push(Hit{doc, score});
  }

  // Removes the root (the worst hit kept). The heap must not be empty.
  void pop_min();

  // The hits in best-first order; consumes the collector.
  [[nodiscard]] std::vector<Hit> into_sorted_vec() &&;

  [[nodiscard]] std::size_t size() const { return heap_.size(); }
  [[nodiscard]] std::uint64_t limit() const { return k_; }
  // The heap as it stands, root first.
  [[nodiscard]] const std::vector<Hit>& heap() const { return heap_; }

 private:
  void push(Hit hit);

  std::vector<Hit> heap_;
  std::uint64_t k_;
};

// The segment's best `limit` hits for `query`, best first, with segment-local document
// ids. Every match is visited whatever the limit. Fails only when the query cannot build
// its scorer; that error is returned unchanged.
[[nodiscard]] Result<std::vector<Hit>> search_segment(const SegmentReader& reader,
                                                      const Query& query, std::uint64_t limit);

}  // namespace kavori
