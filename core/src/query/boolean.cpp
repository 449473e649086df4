#include "query/boolean.h"

#include <algorithm>
#include <utility>

#include "query/score_sum.h"
#include "query/term.h"
#include "query/term_eval/term_boolean.h"

namespace kavori {

namespace {

[[nodiscard]] Status build_scorers(const std::vector<std::unique_ptr<Query>>& clauses,
                                   const SegmentReader& reader, BooleanScorer::Scorers& out) {
  out.reserve(clauses.size());
  for (const auto& clause : clauses) {
    KV_ASSIGN_OR_RETURN(auto scorer, clause->scorer(reader));
    out.push_back(std::move(scorer));
  }
  return {};
}

[[nodiscard]] bool all_terms(const std::vector<std::unique_ptr<Query>>& clauses) {
  return std::all_of(clauses.begin(), clauses.end(),
                     [](const auto& c) { return c->as_term_query() != nullptr; });
}

[[nodiscard]] Status build_clauses(const std::vector<std::unique_ptr<Query>>& clauses,
                                   const SegmentReader& reader, TermBooleanScorer::Clauses& out) {
  out.reserve(clauses.size());
  for (const auto& clause : clauses) {
    KV_ASSIGN_OR_RETURN(auto c, clause->as_term_query()->clause(reader));
    out.push_back(std::move(c));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Scorer>> BooleanQuery::scorer(const SegmentReader& reader) const {
  if (!all_terms(must_) || !all_terms(should_) || !all_terms(must_not_)) {
    return generic_scorer(reader);
  }
  // The same lookups in the same order as the clause scorers make them.
  TermBooleanScorer::Clauses must;
  TermBooleanScorer::Clauses should;
  TermBooleanScorer::Clauses must_not;
  KV_TRY(build_clauses(must_, reader, must));
  KV_TRY(build_clauses(should_, reader, should));
  KV_TRY(build_clauses(must_not_, reader, must_not));
  return std::make_unique<TermBooleanScorer>(std::move(must), std::move(should),
                                             std::move(must_not), pruning_);
}

Result<std::unique_ptr<Scorer>> BooleanQuery::generic_scorer(const SegmentReader& reader) const {
  BooleanScorer::Scorers must;
  BooleanScorer::Scorers should;
  BooleanScorer::Scorers must_not;
  KV_TRY(build_scorers(must_, reader, must));
  KV_TRY(build_scorers(should_, reader, should));
  KV_TRY(build_scorers(must_not_, reader, must_not));
  return std::make_unique<BooleanScorer>(std::move(must), std::move(should), std::move(must_not));
}

Result<std::uint32_t> BooleanQuery::count_estimate(const SegmentReader& reader) const {
  if (!must_.empty()) {
    std::uint32_t smallest = TERMINATED;
    for (const auto& clause : must_) {
      KV_ASSIGN_OR_RETURN(std::uint32_t n, clause->count_estimate(reader));
      smallest = std::min(smallest, n);
    }
    return smallest;
  }
  std::uint32_t sum = 0;  // unsigned: wraps at 2^32
  for (const auto& clause : should_) {
    KV_ASSIGN_OR_RETURN(std::uint32_t n, clause->count_estimate(reader));
    sum += n;
  }
  return sum;
}

BooleanScorer::BooleanScorer(Scorers must, Scorers should, Scorers must_not)
    : must_(std::move(must)), should_(std::move(should)), must_not_(std::move(must_not)) {
  find_next_match(0);
}

bool BooleanScorer::excluded(std::uint32_t candidate) {
  for (auto& s : must_not_) {
    if (s->seek(candidate) == candidate) return true;
  }
  return false;
}

std::uint32_t BooleanScorer::find_next_match(std::uint32_t lowest) {
  if (!must_.empty()) {
    const std::size_t n = must_.size();
    for (;;) {
      // The candidate never falls below `lowest`, even for children that report a lower
      // doc (only damaged data can make them).
      const std::uint32_t first = must_[0]->doc();
      std::uint32_t c = std::max(lowest, first);
      if (c == TERMINATED) break;
      // Leapfrog: seek the must scorers in turn to c; one that overtakes c raises it, and
      // the pass is over once every scorer in a row has been sought to c without
      // overtaking it. c only grows, so the pass ends. Starting from the first scorer's
      // doc finds the same match as starting from the largest doc (no scorer can hold a
      // common doc below its own position), with fewer calls.
      bool ended = false;
      std::size_t agreed = c == first ? 1 : 0;  // the first scorer already stands on c
      for (std::size_t i = agreed; agreed < n; i = i + 1 == n ? 0 : i + 1) {
        const std::uint32_t d = must_[i]->seek(c);
        if (d == TERMINATED) {
          ended = true;
          break;
        }
        if (d > c) {
          c = d;
          agreed = 1;
        } else {
          ++agreed;
        }
      }
      if (ended) break;
      if (excluded(c)) {
        for (auto& s : must_) s->advance();
        lowest = c + 1;  // c < TERMINATED here, so no overflow
        continue;
      }
      for (auto& s : should_) {
        if (s->doc() < c) s->seek(c);
      }
      return doc_ = c;
    }
    return doc_ = TERMINATED;
  }

  if (should_.empty()) return doc_ = TERMINATED;
  for (;;) {
    std::uint32_t c = TERMINATED;
    for (auto& s : should_) {
      std::uint32_t d = s->doc();
      if (d < lowest) d = s->seek(lowest);
      if (d >= lowest && d < c) c = d;
    }
    if (c == TERMINATED) return doc_ = TERMINATED;
    if (!excluded(c)) return doc_ = c;
    for (auto& s : should_) {
      if (s->doc() <= c) s->seek(c + 1);
    }
    lowest = c + 1;
  }
}

float BooleanScorer::score() {
  ClauseScoreSum total;
  for (const auto& s : must_) {
    if (s->doc() == doc_) total.add(s->score());
  }
  for (const auto& s : should_) {
    if (s->doc() == doc_) total.add(s->score());
  }
  return total.value();
}

std::uint32_t BooleanScorer::advance() {
  if (doc_ == TERMINATED) return TERMINATED;
  if (!must_.empty()) {
    for (auto& s : must_) s->advance();
  } else {
    for (auto& s : should_) {
      if (s->doc() == doc_) s->advance();
    }
  }
  return find_next_match(doc_ + 1);
}

std::uint32_t BooleanScorer::seek(std::uint32_t target) {
  if (doc_ >= target) return doc_;  // never backwards; TERMINATED stays
  for (auto& s : must_) s->seek(target);
  for (auto& s : should_) s->seek(target);
  return find_next_match(target);
}

std::uint32_t BooleanScorer::size_hint() const {
  if (!must_.empty()) {
    std::uint32_t smallest = TERMINATED;
    for (const auto& s : must_) smallest = std::min(smallest, s->size_hint());
    return smallest;
  }
  std::uint32_t sum = 0;
  for (const auto& s : should_) sum += s->size_hint();
  return sum;
}

}  // namespace kavori
