#pragma once
// Boolean combination of queries: must clauses (all must match), should clauses (at least
// one must match when there are no must clauses; beside must clauses they only add to the
// score) and must-not clauses (none may match).

#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "error.h"
#include "query/query.h"

namespace kavori {

class BooleanQuery final : public Query {
 public:
  BooleanQuery() = default;
  BooleanQuery(BooleanQuery&&) noexcept = default;
  BooleanQuery& operator=(BooleanQuery&&) noexcept = default;

  // Append a clause and return the query, so that calls chain:
  //   auto q = BooleanQuery().must(TermQuery(f, "a")).must_not(TermQuery(f, "b"));
  // The lvalue forms append in place for queries built in a loop.
  BooleanQuery must(std::unique_ptr<Query> clause) && {
    must_.push_back(std::move(clause));
    return std::move(*this);
  }
  BooleanQuery should(std::unique_ptr<Query> clause) && {
    should_.push_back(std::move(clause));
    return std::move(*this);
  }
  BooleanQuery must_not(std::unique_ptr<Query> clause) && {
    must_not_.push_back(std::move(clause));
    return std::move(*this);
  }
  BooleanQuery& must(std::unique_ptr<Query> clause) & {
    must_.push_back(std::move(clause));
    return *this;
  }
  BooleanQuery& should(std::unique_ptr<Query> clause) & {
    should_.push_back(std::move(clause));
    return *this;
  }
  BooleanQuery& must_not(std::unique_ptr<Query> clause) & {
    must_not_.push_back(std::move(clause));
    return *this;
  }
  template <std::derived_from<Query> Q>
  BooleanQuery must(Q clause) && {
    return std::move(*this).must(std::make_unique<Q>(std::move(clause)));
  }
  template <std::derived_from<Query> Q>
  BooleanQuery should(Q clause) && {
    return std::move(*this).should(std::make_unique<Q>(std::move(clause)));
  }
  template <std::derived_from<Query> Q>
  BooleanQuery must_not(Q clause) && {
    return std::move(*this).must_not(std::make_unique<Q>(std::move(clause)));
  }

  [[nodiscard]] const std::vector<std::unique_ptr<Query>>& must_clauses() const { return must_; }
  [[nodiscard]] const std::vector<std::unique_ptr<Query>>& should_clauses() const {
    return should_;
  }
  [[nodiscard]] const std::vector<std::unique_ptr<Query>>& must_not_clauses() const {
    return must_not_;
  }

  // Dynamic pruning of the segment search (on by default; see TermBooleanScorer). Switching
  // it off changes no result, only the time taken: it is there for benchmarks and tests.
  BooleanQuery with_pruning(bool on) && {
    pruning_ = on;
    return std::move(*this);
  }
  [[nodiscard]] bool pruning() const { return pruning_; }

  // Builds the clause scorers one at a time: every must clause in order, then every should
  // clause, then every must-not clause. The first error is returned unchanged and no later
  // clause is asked. When every clause is a term query, the result is a TermBooleanScorer
  // over the clauses' cursors, otherwise a BooleanScorer over the clause scorers; the two
  // give the same matches and scores.
  [[nodiscard]] Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader) const override;
  // Always the BooleanScorer over the clause scorers, whatever the clauses: the plain
  // document-at-a-time evaluation, against which the term evaluation is tested.
  [[nodiscard]] Result<std::unique_ptr<Scorer>> generic_scorer(const SegmentReader& reader) const;
  // With must clauses the smallest of their estimates; otherwise the sum of the should
  // clauses' estimates (wrapping at 2^32); 0 without either. Must-not clauses are never
  // asked.
  [[nodiscard]] Result<std::uint32_t> count_estimate(const SegmentReader& reader) const override;

 private:
  std::vector<std::unique_ptr<Query>> must_;
  std::vector<std::unique_ptr<Query>> should_;
  std::vector<std::unique_ptr<Query>> must_not_;
  bool pruning_ = true;
};

// Finds matches by leapfrogging the must scorers to a common document (or, without must
// scorers, by taking the smallest document among the should scorers) and rejects candidates
// that a must-not scorer contains. Starts on its first match.
//
// Beside must scorers, every should scorer that stands below a match is sought to it when
// the match is found (matches only grow, so its targets never decrease); a should scorer
// therefore adds its score on exactly the matches whose document it contains.
//
// Progress is strictly forward whatever the children report: each match lies above the
// previous one, and a candidate never falls below the lowest document still allowed, so
// damaged posting lists give fewer matches, never a repeated match or an endless search.
class BooleanScorer final : public Scorer {
 public:
  using Scorers = std::vector<std::unique_ptr<Scorer>>;

  BooleanScorer(Scorers must, Scorers should, Scorers must_not);

  [[nodiscard]] std::uint32_t doc() const override { return doc_; }
  // f32 sum, in this order, of the scores of the must scorers and then the should scorers
  // that stand on the current document. Must-not scorers never count.
  [[nodiscard]] float score() override;
  std::uint32_t advance() override;
  std::uint32_t seek(std::uint32_t target) override;
  // With must scorers the smallest of their hints, else the wrapping sum of the should
  // scorers' hints.
  [[nodiscard]] std::uint32_t size_hint() const override;

 private:
  // The child scorers as the steps of query/match_steps.h take them.
  struct Lists;

  Scorers must_;
  Scorers should_;
  Scorers must_not_;
  std::uint32_t doc_ = TERMINATED;
};

}  // namespace kavori
