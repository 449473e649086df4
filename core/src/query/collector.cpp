#include "query/collector.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "segment/reader.h"

namespace kavori {

TopKCollector::TopKCollector(std::uint64_t k, std::uint64_t max_hits) : k_(k) {
  const std::uint64_t most = std::min({k, max_hits, MAX_RESERVE});
  heap_.reserve(static_cast<std::size_t>(most) + 1);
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

void TopKCollector::pop_min() {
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
  std::vector<Hit> hits;
  std::optional<float> floor;  // the limit-th best score gathered so far
  std::vector<float> scores;
  for (const auto& segment : segments) {
    KV_ASSIGN_OR_RETURN(std::vector<Hit> segment_hits,
                        floor ? search_segment(*segment, query, limit, *floor)
                              : search_segment(*segment, query, limit));
    const std::uint32_t offset = segment->doc_offset();
    for (const Hit& hit : segment_hits) {
      hits.push_back(Hit{static_cast<std::uint32_t>(offset + hit.doc), hit.score});
    }
    if (limit > 0 && hits.size() >= limit && !segment_hits.empty()) {
      scores.clear();
      for (const Hit& h : hits) scores.push_back(rank_key(h.score));
      const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(limit - 1);
      std::nth_element(scores.begin(), nth, scores.end(), std::greater<float>());
      floor = *nth;
    }
  }
  sort_hits_by_score(hits);
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

}  // namespace kavori
