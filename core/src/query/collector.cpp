#include "query/collector.h"

#include <algorithm>
#include <utility>

#include "segment/reader.h"

namespace kavori {

TopKCollector::TopKCollector(std::uint64_t k, std::uint64_t max_hits) : k_(k) {
  const std::uint64_t most = std::min({k, max_hits, MAX_RESERVE});
  heap_.reserve(static_cast<std::size_t>(most) + 1);
  admission_ = admission_now();
}

void TopKCollector::push(Hit hit) {
  std::size_t i = heap_.size();
  heap_.push_back(hit);
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!worse_hit(heap_[i], heap_[parent])) break;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
}

void TopKCollector::remove_root() {
  const Hit last = heap_.back();
  heap_.pop_back();
  const std::size_t end = heap_.size();
  if (end == 0) return;
  // Sink the hole at the root to the bottom along the worse child (the right one when the
  // left is not worse), then let the former last entry rise from there: fewer comparisons
  // than a classic sift-down, as the last entry usually belongs near the bottom.
  std::size_t pos = 0;
  std::size_t child = 1;
  while (child + 1 < end) {
    if (!worse_hit(heap_[child], heap_[child + 1])) ++child;
    heap_[pos] = heap_[child];
    pos = child;
    child = 2 * pos + 1;
  }
  if (child + 1 == end) {
    heap_[pos] = heap_[child];
    pos = child;
  }
  heap_[pos] = last;
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!worse_hit(heap_[pos], heap_[parent])) break;
    std::swap(heap_[pos], heap_[parent]);
    pos = parent;
  }
}

std::vector<Hit> TopKCollector::into_sorted_vec() && {
  std::vector<Hit> hits = std::move(heap_);
  if (hits.size() >= 2) std::stable_sort(hits.begin(), hits.end(), better_hit);
  return hits;
}

void Scorer::collect_all(TopKCollector& collector) {
  for (std::uint32_t d = doc(); d != TERMINATED; d = advance()) collector.collect(d, score());
}

namespace {

Result<std::vector<Hit>> search_one(const SegmentReader& reader, const Query& query,
                                    std::uint64_t limit, const float* floor) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, query.scorer(reader));
  // No hit can enter a collector of size 0: the answer is known once the scorer (and with
  // it every error of the postings lookup) is.
  if (limit == 0) return std::vector<Hit>{};
  TopKCollector collector(limit, reader.num_docs());
  if (floor != nullptr) collector.set_floor(*floor);
  scorer->collect_all(collector);
  scorer.reset();
  return std::move(collector).into_sorted_vec();
}

}  // namespace

Result<std::vector<Hit>> search_segment(const SegmentReader& reader, const Query& query,
                                        std::uint64_t limit) {
  return search_one(reader, query, limit, nullptr);
}

Result<std::vector<Hit>> search_segment(const SegmentReader& reader, const Query& query,
                                        std::uint64_t limit, float floor) {
  return search_one(reader, query, limit, &floor);
}

void sort_hits_by_score(std::vector<Hit>& hits) {
  if (hits.size() >= 2) std::stable_sort(hits.begin(), hits.end(), higher_score);
}

Result<std::vector<Hit>> search_segments(
    std::span<const std::shared_ptr<const SegmentReader>> segments, const Query& query,
    std::uint64_t limit) {
  // `best` holds the best `limit` hits so far in the merged order: by higher_score, stably,
  // so at equal rank an earlier segment's hit (or within a segment the earlier one in its
  // best-first list) goes first. A hit that `limit` others go before can never come back,
  // so after each segment the stable merge of `best` and the segment's hits is cut to the
  // limit, which gives the same list as sorting every gathered hit at the end.
  std::vector<Hit> best;
  std::vector<Hit> merged;
  for (const auto& segment : segments) {
    const bool full = limit > 0 && best.size() >= limit;
    // The limit-th best score gathered so far: a hit of a later segment must rank above it.
    KV_ASSIGN_OR_RETURN(std::vector<Hit> segment_hits,
                        full ? search_segment(*segment, query, limit, rank_key(best.back().score))
                             : search_segment(*segment, query, limit));
    if (segment_hits.empty()) continue;
    const std::uint32_t offset = segment->doc_offset();
    for (Hit& hit : segment_hits) hit.doc = static_cast<std::uint32_t>(offset + hit.doc);
    // Each segment's hits come best first (better_hit refines higher_score).
    const std::size_t keep =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, best.size() + segment_hits.size()));
    merged.clear();
    merged.reserve(keep);
    auto a = best.begin();
    auto b = segment_hits.begin();
    while (merged.size() < keep) {
      if (b == segment_hits.end() || (a != best.end() && !higher_score(*b, *a))) {
        merged.push_back(*a++);
      } else {
        merged.push_back(*b++);
      }
    }
    std::swap(best, merged);
  }
  return best;
}

}  // namespace kavori
