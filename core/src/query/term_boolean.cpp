#include "query/term_boolean.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

#include "query/collector.h"

namespace kavori {
namespace {

// Documents per window of the should evaluation: the accumulators (8 KiB) and the match
// bits stay in the first-level cache. Must be a power of two.
constexpr std::uint32_t WINDOW = 2048;

// The factor that lifts a real sum of n non-negative f32 clause scores above their f32 sum
// in any order: each of at most n additions rounds up by at most u = 2^-24, and
// (1 + u)^n < 1 + 2nu for every n that fits in memory; 4u per term plus two spare terms
// also cover the double arithmetic of the bound itself.
double sum_margin(std::size_t n) { return 1.0 + static_cast<double>(n + 2) * 0x1p-22; }

}  // namespace

TermBooleanScorer::TermBooleanScorer(Clauses must, Clauses should, Clauses must_not, bool pruning)
    : must_(std::move(must)),
      should_(std::move(should)),
      must_not_(std::move(must_not)),
      pruning_(pruning) {
  find_next_match(0);
}

bool TermBooleanScorer::excluded(std::uint32_t candidate) {
  for (auto& c : must_not_) {
    if (c.postings.seek(candidate) == candidate) return true;
  }
  return false;
}

void TermBooleanScorer::seek_should(std::uint32_t c) {
  for (auto& s : should_) {
    if (s.postings.doc() < c) s.postings.seek(c);
  }
}

// The steps of BooleanScorer::find_next_match over the must cursors (see there for why
// they end and never go backwards), in the same order, so the cursors see the same calls.
std::uint32_t TermBooleanScorer::next_must_match(std::uint32_t lowest) {
  const std::size_t n = must_.size();
  for (;;) {
    const std::uint32_t first = must_[0].postings.doc();
    std::uint32_t c = std::max(lowest, first);
    if (c == TERMINATED) return TERMINATED;
    std::size_t agreed = c == first ? 1 : 0;
    if (n == 2) [[likely]] {
      // The same pass with the two cursors named: they take turns, the other one next.
      BlockPostingIterator* cursors[2] = {&must_[0].postings, &must_[1].postings};
      for (std::size_t i = agreed; agreed < 2; i ^= 1) {
        const std::uint32_t d = cursors[i]->seek(c);
        if (d == TERMINATED) return TERMINATED;
        if (d > c) {
          c = d;
          agreed = 1;
        } else {
          ++agreed;
        }
      }
    } else {
      for (std::size_t i = agreed; agreed < n; i = i + 1 == n ? 0 : i + 1) {
        const std::uint32_t d = must_[i].postings.seek(c);
        if (d == TERMINATED) return TERMINATED;
        if (d > c) {
          c = d;
          agreed = 1;
        } else {
          ++agreed;
        }
      }
    }
    if (must_not_.empty()) return c;
    // One must-not clause is the common case: its seek inline.
    if (must_not_.size() == 1 ? must_not_[0].postings.seek(c) != c : !excluded(c)) return c;
    for (auto& m : must_) m.postings.advance();
    lowest = c + 1;  // c < TERMINATED here
  }
}

std::uint32_t TermBooleanScorer::find_next_match(std::uint32_t lowest) {
  if (!must_.empty()) {
    const std::uint32_t c = next_must_match(lowest);
    if (c != TERMINATED) seek_should(c);
    return doc_ = c;
  }
  if (should_.empty()) return doc_ = TERMINATED;
  for (;;) {
    std::uint32_t c = TERMINATED;
    for (auto& s : should_) {
      std::uint32_t d = s.postings.doc();
      if (d < lowest) d = s.postings.seek(lowest);
      if (d >= lowest && d < c) c = d;
    }
    if (c == TERMINATED) return doc_ = TERMINATED;
    if (!excluded(c)) return doc_ = c;
    for (auto& s : should_) {
      if (s.postings.doc() <= c) s.postings.seek(c + 1);
    }
    lowest = c + 1;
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
  if (pruning_ && collector.limit() == 0) {  // nothing can enter
    doc_ = TERMINATED;
    return;
  }
  if (!must_.empty()) {
    collect_must(collector);
  } else {
    collect_should(collector);
  }
  doc_ = TERMINATED;
}

void TermBooleanScorer::collect_must(TopKCollector& collector) {
  if (must_.size() == 1 && should_.empty()) {
    // One must clause: next_must_match's pass is empty (the cursor stands on its candidate),
    // so the matches are its postings that no must-not clause contains.
    TermClause& m = must_[0];
    BlockPostingIterator& p = m.postings;
    for (std::uint32_t c = doc_; c != TERMINATED;) {
      collector.collect(c, 0.0f + m.weight.score(p.term_freq()));
      c = p.advance();
      if (must_not_.size() == 1) {
        BlockPostingIterator& n = must_not_[0].postings;
        while (c != TERMINATED && n.seek(c) == c) c = p.advance();
      } else {
        while (c != TERMINATED && excluded(c)) c = p.advance();
      }
    }
    return;
  }
  if (must_.size() == 2 && should_.empty() && must_not_.empty()) {
    // Two must clauses alone: next_must_match's steps with the two cursors named. After
    // both advance, the first stands above the match, so the pass starts by seeking the
    // second to it, and they take turns until one agrees.
    TermClause& a = must_[0];
    TermClause& b = must_[1];
    for (std::uint32_t c = doc_; c != TERMINATED;) {
      collector.collect(c, (0.0f + a.weight.score(a.postings.term_freq())) +
                               b.weight.score(b.postings.term_freq()));
      const std::uint32_t previous = c;
      c = a.postings.advance();
      b.postings.advance();
      if (c == TERMINATED) break;
      if (c <= previous) [[unlikely]] {  // never from these cursors; the general steps
        c = next_must_match(previous + 1);
        continue;
      }
      BlockPostingIterator* seeker = &b.postings;
      BlockPostingIterator* other = &a.postings;
      for (;;) {
        const std::uint32_t d = seeker->seek(c);
        if (d == c) break;
        c = d;
        if (c == TERMINATED) break;
        std::swap(seeker, other);
      }
    }
    return;
  }
  std::vector<double> bounds;
  const bool prune = pruning_ && !should_.empty() && must_bounded() && should_bounds(bounds);
  const double should_bound = std::accumulate(bounds.begin(), bounds.end(), 0.0);
  const double margin = sum_margin(should_.size());
  for (std::uint32_t c = doc_; c != TERMINATED;) {
    // The must cursors all stand on c; the should cursors are brought up to it only when
    // the match can enter the collector.
    float total = 0.0f;
    for (const auto& m : must_) {
      if (m.postings.doc() == c) total += m.weight.score(m.postings.term_freq());
    }
    if (!(prune && collector.full() &&
          (static_cast<double>(total) + should_bound) * margin <=
              static_cast<double>(collector.threshold()))) {
      seek_should(c);
      for (const auto& s : should_) {
        if (s.postings.doc() == c) total += s.weight.score(s.postings.term_freq());
      }
      collector.collect(c, total);
    }
    for (auto& m : must_) m.postings.advance();
    c = next_must_match(c + 1);
  }
}

void TermBooleanScorer::collect_should(TopKCollector& collector) {
  std::vector<double> bounds;
  const bool prune = pruning_ && should_bounds(bounds);
  if (!must_not_.empty()) {
    // Exclusion decides how the should cursors move past a rejected document, so this stays
    // document at a time, as BooleanScorer runs it, until pruning can start.
    const double lowest =
        prune ? *std::min_element(bounds.begin(), bounds.end()) * sum_margin(should_.size()) : 0.0;
    for (std::uint32_t d = doc_; d != TERMINATED; d = advance()) {
      collector.collect(d, score());
      if (prune && collector.full() && lowest <= static_cast<double>(collector.threshold())) {
        advance();  // the cursors stand at or above the next match
        collect_max_score(collector);
        return;
      }
    }
    return;
  }
  if (!prune) {
    collect_windows(collector, nullptr);
    return;
  }
  const double lowest = *std::min_element(bounds.begin(), bounds.end());
  if (collect_windows(collector, &lowest)) collect_max_score(collector);
}

bool TermBooleanScorer::collect_windows(TopKCollector& collector, const double* lowest_bound) {
  // Each window: clause after clause, every posting inside the window adds its score to
  // the document's accumulator (the first one it meets starts from 0), so each document
  // adds its clauses' scores in clause order; then the window's matches are offered in
  // document order. The should cursors are only advanced, as BooleanScorer advances them.
  std::array<float, WINDOW> acc;
  std::array<std::uint64_t, WINDOW / 64> seen{};
  const double margin = sum_margin(should_.size());
  for (;;) {
    std::uint32_t lo = TERMINATED;
    for (const auto& s : should_) lo = std::min(lo, s.postings.doc());
    if (lo == TERMINATED) return false;
    const std::uint32_t base = lo & ~(WINDOW - 1);
    // Real docs lie below TERMINATED, so the last window ends there.
    const std::uint32_t end = base > TERMINATED - WINDOW ? TERMINATED : base + WINDOW;
    bool first = true;
    for (auto& s : should_) {
      BlockPostingIterator& p = s.postings;
      std::uint32_t d = p.doc();
      if (d >= end) continue;
      if (first) {
        first = false;
        do {
          const std::uint32_t i = d - base;
          acc[i] = 0.0f + s.weight.score(p.term_freq());
          seen[i >> 6] |= std::uint64_t{1} << (i & 63);
          d = p.advance();
        } while (d < end);
      } else {
        do {
          const std::uint32_t i = d - base;
          const std::uint64_t bit = std::uint64_t{1} << (i & 63);
          const float prev = (seen[i >> 6] & bit) != 0 ? acc[i] : 0.0f;
          acc[i] = prev + s.weight.score(p.term_freq());
          seen[i >> 6] |= bit;
          d = p.advance();
        } while (d < end);
      }
    }
    for (std::uint32_t w = 0; w < WINDOW / 64; ++w) {
      for (std::uint64_t m = seen[w]; m != 0; m &= m - 1) {
        const std::uint32_t i = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(m));
        collector.collect(base + i, acc[i]);
      }
      seen[w] = 0;
    }
    if (lowest_bound != nullptr && collector.full() &&
        *lowest_bound * margin <= static_cast<double>(collector.threshold())) {
      return true;
    }
  }
}

void TermBooleanScorer::collect_max_score(TopKCollector& collector) {
  // MaxScore: the clauses in increasing order of their bounds; the first `e` of them
  // together cannot lift a document above the threshold, so documents are drawn from the
  // others (the essential clauses) alone, and the first `e` are only sought at those
  // documents, the highest bound first, while the document's bound can still beat the
  // threshold.
  const std::size_t n = should_.size();
  std::vector<double> bounds;
  should_bounds(bounds);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return bounds[a] < bounds[b]; });
  std::vector<double> prefix(n + 1, 0.0);  // prefix[k]: the bounds of order[0, k) together
  for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + bounds[order[k]];
  const double margin = sum_margin(n);
  double threshold = static_cast<double>(collector.threshold());
  std::size_t e = 0;
  while (e < n && prefix[e + 1] * margin <= threshold) ++e;

  std::vector<float> scores(n, 0.0f);
  std::vector<char> present(n, 0);
  for (;;) {
    std::uint32_t d = TERMINATED;
    for (std::size_t j = e; j < n; ++j) d = std::min(d, should_[order[j]].postings.doc());
    if (d == TERMINATED) return;
    double known = 0.0;
    for (std::size_t j = e; j < n; ++j) {
      const TermClause& c = should_[order[j]];
      if (c.postings.doc() != d) continue;
      const float s = c.weight.score(c.postings.term_freq());
      scores[order[j]] = s;
      present[order[j]] = 1;
      known += static_cast<double>(s);
    }
    bool pruned = false;
    for (std::size_t j = e; j-- > 0;) {
      if ((known + prefix[j + 1]) * margin <= threshold) {
        pruned = true;
        break;
      }
      TermClause& c = should_[order[j]];
      if (c.postings.seek(d) != d) continue;
      const float s = c.weight.score(c.postings.term_freq());
      scores[order[j]] = s;
      present[order[j]] = 1;
      known += static_cast<double>(s);
    }
    const std::size_t essential = e;
    if (!pruned && !must_not_.empty() && excluded(d)) pruned = true;
    if (!pruned) {
      float total = 0.0f;  // in clause order, as the exhaustive evaluation adds them
      for (std::size_t i = 0; i < n; ++i) {
        if (present[i]) total += scores[i];
      }
      collector.collect(d, total);
      threshold = static_cast<double>(collector.threshold());
      while (e < n && prefix[e + 1] * margin <= threshold) ++e;
    }
    std::fill(present.begin(), present.end(), 0);
    for (std::size_t j = essential; j < n; ++j) {
      BlockPostingIterator& p = should_[order[j]].postings;
      if (p.doc() == d) p.advance();
    }
  }
}

}  // namespace kavori
